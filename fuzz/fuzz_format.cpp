// The formatter with any format text and any mix of tagged arguments, and the
// number conversions with their round trips.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "corelib/ostring.h"
#include "fuzz/fuzzsupport.h"

namespace {

// Each integer conversion must read back the value it printed. appendDouble only has to run.
void checkNumbers(FuzzedDataProvider& in) {
  int64_t wide = in.ConsumeIntegral<int64_t>();
  OString printed;
  printed.appendInt64(wide);
  if (printed.toInt64() != wide) fuzz::fail("appendInt64 then toInt64");
  int32_t narrow = in.ConsumeIntegral<int32_t>();
  if (OString::fromInt(narrow)->toInt(0) != narrow) fuzz::fail("fromInt then toInt");
  uint64_t unsignedValue = in.ConsumeIntegral<uint64_t>();
  if (OString::fromHex(unsignedValue, false)->hexToUInt64(0) != unsignedValue) fuzz::fail("fromHex then hexToUInt64");
  // The prefixed hex form is read from index 2, past its two prefix characters.
  if (OString::fromHex(unsignedValue, true)->hexToUInt64(2) != unsignedValue) fuzz::fail("0x fromHex");
  auto decimal = OString::fromUInt64(unsignedValue);
  if (!decimal->isNumeric()) fuzz::fail("fromUInt64 is numeric");
  OString real;
  real.appendDouble(in.ConsumeFloatingPoint<double>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  checkNumbers(in);

  // Up to eight arguments of any kind; texts live until the call ends.
  std::vector<std::string> narrowTexts;
  std::vector<OString> texts;
  // makeArg keeps pointers into texts and narrowTexts. With room for eight and at most eight
  // pushes, neither vector reallocates, so those pointers stay valid until formatV.
  narrowTexts.reserve(8);
  texts.reserve(8);
  std::vector<OFormatArg> args;
  size_t count = in.ConsumeIntegralInRange<size_t>(0, 8);
  for (size_t i = 0; i < count; ++i) {
    // Kinds 0 to 5 are typed values, texts or a null pointer; 6 adds an empty OFormatArg.
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0: args.push_back(OString::makeArg(in.ConsumeIntegral<int64_t>())); break;
      case 1: args.push_back(OString::makeArg(in.ConsumeIntegral<uint64_t>())); break;
      case 2: args.push_back(OString::makeArg(in.ConsumeFloatingPoint<double>())); break;
      case 3:
        texts.push_back(OString(std::string_view(in.ConsumeRandomLengthString(64))));
        args.push_back(OString::makeArg(&texts.back()));
        break;
      case 4:
        narrowTexts.push_back(in.ConsumeRandomLengthString(64));
        args.push_back(OString::makeArg(narrowTexts.back().c_str()));
        break;
      case 5: args.push_back(OString::makeArg(nullptr)); break;
      default: args.push_back(OFormatArg()); break;
    }
  }
  // The format text is whatever bytes remain, so its placeholders need not match the number or
  // kinds of arguments.
  std::string rest = in.ConsumeRemainingBytesAsString();
  OString format{std::string_view(rest)};
  OString::formatV(&format, args.data(), args.size());

  // The rest as a number in every reading.
  format.toInt(0);
  // This reads from the middle of the text; an empty format gives index 0.
  format.toInt(format.length() / 2);
  format.toInt64();
  format.hexToUInt64(0);
  format.isNumeric();
  format.isHex();
  return 0;
}
