// tovsign: signs a file, or verifies one, for releases and tests.
//   tovsign sign KEY CERT [CHAIN] FILE
//   tovsign verify [--ca FILE] FILE
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platformlib/osignedfile.h"

namespace {

// Exit code 2 marks bad arguments; a failed sign or verify exits 1.
int usage() {
  fprintf(stderr, "usage: tovsign sign KEY CERT [CHAIN] FILE\n       tovsign verify [--ca FILE] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::string error;
  // With five words the chain is the fourth; the file is always the last, so sign k c f passes an
  // empty chain.
  if (args[0] == "sign" && (args.size() == 4 || args.size() == 5)) {
    std::string chain = args.size() == 5 ? args[3] : std::string();
    if (!OSignedFile::sign(args[1], args[2], chain, args.back(), &error)) {
      fprintf(stderr, "tovsign: %s\n", error.c_str());
      return 1;
    }
    return 0;
  }
  // --ca is accepted only right after verify, as verify --ca CA FILE.
  if (args[0] == "verify" && (args.size() == 2 || (args.size() == 4 && args[1] == "--ca"))) {
    std::unique_ptr<OSignedFile> file =
        args.size() == 4 ? OSignedFile::open(args[3], {args[2]}, &error) : OSignedFile::open(args[1], &error);
    if (!file) {
      // args.back() is the file in both verify forms.
      fprintf(stderr, "%s: not signed by the maker (%s)\n", args.back().c_str(), error.c_str());
      return 1;
    }
    printf("%s\n", file->signerName().c_str());
    return 0;
  }
  return usage();
}
