/*
 * Signs a file by appending a detached CMS signature and a trailer, and verifies a file through
 * one open descriptor. verify parses the trailer with readTrailer, decodes the signature, and
 * streams the signed byte range through a pread-based BIO (rangeMethod). It then checks the
 * signer's chain against PEM anchors read from protected files and requires code-signing usage and
 * a common name. open keeps the descriptor only when both the protection check and verify pass,
 * and sign writes the layout that readTrailer parses. fail attaches OpenSSL's earliest queued
 * error to the message and then empties the queue.
 */
#include "platformlib/osignedfile.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "corelib/ologger.h"
#include "platformlib/ofileread.h"
#include "platformlib/oplatformsettings.h"
#include "platformlib/oprotectedfile.h"

namespace {

// Fills trailer bytes 8 to 15; bytes 0 to 7 hold the signature's length.
constexpr char kMagic[8] = {'T', 'O', 'V', 'S', 'I', 'G', 'N', '1'};
constexpr size_t kTrailerSize = 16;
// Caps the buffer that verify allocates from the length stored in the trailer (1 MiB).
constexpr uint64_t kMaxSignatureSize = 1 << 20;
constexpr size_t kMaxAnchorSize = 1 << 20;

// Lets unique_ptr call the matching OpenSSL free function, so every early return releases what was
// allocated.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CmsPtr = std::unique_ptr<CMS_ContentInfo, Deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
// Frees each certificate as well as the stack, for stacks that own their references
// (CMS_get1_certs, the chain read in sign).
void freeCertStack(STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); }
using CertStackPtr = std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), freeCertStack>>;

// Always returns false, so callers can write "return fail(...)" or "ok = fail(...)". With a null
// error it only clears the queue, so an old OpenSSL error cannot attach to a later failure.
bool fail(std::string* error, const std::string& text) {
  if (error) {
    *error = text;
    unsigned long code = ERR_get_error();
    if (code != 0) {
      char buffer[256];
      ERR_error_string_n(code, buffer, sizeof buffer);
      *error += ": ";
      *error += buffer;
    }
  }
  ERR_clear_error();
  return false;
}

// Where the signed content ends and the signature starts; false when the file has no trailer.
bool readTrailer(int fd, uint64_t* contentLength, uint64_t* signatureLength) {
  struct stat st;
  // st_size is used as the byte count, which holds only for a regular file.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t trailer[kTrailerSize];
  // Checking the size first keeps size - kTrailerSize from wrapping around on a file shorter than
  // 16 bytes.
  if (size < kTrailerSize || !OFileRead::readFully(fd, trailer, kTrailerSize, size - kTrailerSize)) return false;
  if (memcmp(trailer + 8, kMagic, sizeof kMagic) != 0) return false;
  uint64_t length = 0;
  // Little endian: trailer[0] is the lowest byte. For example, the bytes 0x34 0x12 followed by six
  // zeros give 0x1234, which is 4660.
  for (int i = 7; i >= 0; --i) length = (length << 8) | trailer[i];
  // For a 5000-byte file with length 4660, the content is [0, 324), the signature is [324, 4984)
  // and the trailer is [4984, 5000). A length larger than size - 16 would make the content length
  // negative.
  if (length == 0 || length > kMaxSignatureSize || length > size - kTrailerSize) return false;
  *signatureLength = length;
  *contentLength = size - kTrailerSize - length;
  return true;
}

// A read-only BIO over [0, end) of a descriptor, read with pread, so the
// signed content streams however large the file is.
struct RangeSource {
  // Borrowed: the BIO never closes it.
  int fd;
  // Advances with each read; pread leaves the descriptor's own file position untouched.
  uint64_t offset;
  // Exclusive; in verify this is where the signature starts.
  uint64_t end;
};

// Returns 0 only at the end of the range, which OpenSSL takes as end of data. The retry flags are
// cleared because a read never asks to be retried.
int rangeRead(BIO* bio, char* out, int length) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0 || source->offset >= source->end) return 0;
  // Caps the request to the range, so the signature and the trailer never reach the digest.
  uint64_t want = std::min<uint64_t>(static_cast<uint64_t>(length), source->end - source->offset);
  for (;;) {
    ssize_t n = pread(source->fd, out, want, static_cast<off_t>(source->offset));
    if (n < 0 && errno == EINTR) continue;
    // A file that ends before the recorded range is reported as a read error (-1), not as end of
    // data.
    if (n <= 0) return -1;
    source->offset += static_cast<uint64_t>(n);
    return static_cast<int>(n);
  }
}

// Answers only flush, end-of-data and pending; every other command gets 0.
long rangeCtrl(BIO* bio, int cmd, long, void*) {
  auto* source = static_cast<RangeSource*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return source->offset >= source->end ? 1 : 0;
    case BIO_CTRL_PENDING:
      // The return type is long, so the remaining count is clamped.
      return static_cast<long>(std::min<uint64_t>(source->end - source->offset, LONG_MAX));
    default:
      return 0;
  }
}

// Builds the method once, on the first call, and hands the same one to every BIO. The create
// callback marks the BIO initialised; the caller attaches the RangeSource afterwards with
// BIO_set_data.
const BIO_METHOD* rangeMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tov file range");
    BIO_meth_set_read(m, rangeRead);
    BIO_meth_set_ctrl(m, rangeCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

std::string commonName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  // Starting at -1 finds the first common-name entry of the subject.
  int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
  // An empty result means "no usable name", both here and when the entry is missing.
  if (length < 0) return {};
  std::string name(reinterpret_cast<char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  // A name with an embedded NUL could pose as another.
  return name.find('\0') == std::string::npos ? name : std::string();
}

// SHA-1 and older digests can be forged: only the SHA-2 family counts.
bool isStrongDigest(const CMS_SignerInfo* signerInfo) {
  X509_ALGOR* digest = nullptr;
  // Reads only the signer's digest algorithm; the other outputs are not requested.
  CMS_SignerInfo_get0_algs(const_cast<CMS_SignerInfo*>(signerInfo), nullptr, nullptr, &digest, nullptr);
  if (digest == nullptr) return false;
  const ASN1_OBJECT* algorithm = nullptr;
  X509_ALGOR_get0(&algorithm, nullptr, nullptr, digest);
  int nid = OBJ_obj2nid(algorithm);
  // Only SHA-256, SHA-384 and SHA-512 pass.
  return nid == NID_sha256 || nid == NID_sha384 || nid == NID_sha512;
}

// Extended key usage must be present and include code signing. Key usage is optional but, when
// present, must include digital signature. For example, a certificate with only serverAuth fails,
// and one with codeSigning and no key usage passes.
bool allowsCodeSigning(X509* cert) {
  uint32_t flags = X509_get_extension_flags(cert);
  if ((flags & EXFLAG_XKUSAGE) == 0 || (X509_get_extended_key_usage(cert) & XKU_CODE_SIGN) == 0) return false;
  if ((flags & EXFLAG_KUSAGE) != 0 && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) == 0) return false;
  return true;
}

// Checks the signature over the content and returns the verified signer's name.
bool verify(int fd, const std::vector<std::string>& anchors, std::string* signer, std::string* error) {
  uint64_t contentLength = 0, signatureLength = 0;
  if (!readTrailer(fd, &contentLength, &signatureLength)) return fail(error, "the file carries no signature");
  std::vector<uint8_t> der(signatureLength);
  // The signature starts where the content ends, at offset contentLength.
  if (!OFileRead::readFully(fd, der.data(), der.size(), contentLength))
    return fail(error, "unable to read the signature");
  const unsigned char* p = der.data();
  CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())));
  // d2i advances p; anything left unparsed after the signature is refused.
  if (!cms || p != der.data() + der.size()) return fail(error, "the signature does not parse");
  // Detached means the content is not inside the signature, so the digest covers the file's own
  // bytes.
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed || CMS_is_detached(cms.get()) != 1) {
    return fail(error, "the signature is not a detached signed-data");
  }
  // A single signer keeps the name returned in *signer unambiguous.
  if (sk_CMS_SignerInfo_num(CMS_get0_SignerInfos(cms.get())) != 1) return fail(error, "not exactly one signer");
  if (!isStrongDigest(sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0))) {
    return fail(error, "the signature's digest is too weak");
  }

  // The content range excludes the signature and the trailer. source lives on the stack and must
  // outlive content.
  RangeSource source{fd, 0, contentLength};
  BioPtr content(BIO_new(rangeMethod()));
  if (!content) return fail(error, "out of memory");
  BIO_set_data(content.get(), &source);
  // The signer's chain is checked below against our anchors with the code-signing rules.
  if (CMS_verify(cms.get(), nullptr, nullptr, content.get(), nullptr, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
    return fail(error, "the signature does not match the file");
  }
  // The stack is new but its certificates belong to cms, so only the stack is freed; cert stays
  // valid while cms lives.
  STACK_OF(X509)* signers = CMS_get0_signers(cms.get());
  X509* cert = signers && sk_X509_num(signers) == 1 ? sk_X509_value(signers, 0) : nullptr;
  sk_X509_free(signers);
  if (cert == nullptr) return fail(error, "no signer certificate");

  StorePtr store(X509_STORE_new());
  if (!store) return fail(error, "out of memory");
  int loaded = 0;
  for (const std::string& anchor : anchors) {
    // An anchor decides what runs: it is read only when nobody else may change it.
    std::string text;
    BioPtr pem;
    // When the protected read fails, pem stays null, the anchor adds no certificate, and it is
    // logged below.
    if (OProtectedFile::read(anchor, kMaxAnchorSize, "OSignedFile::open", &text)) {
      pem.reset(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    }
    int certificates = 0;
    while (pem) {
      X509Ptr cert(PEM_read_bio_X509(pem.get(), nullptr, nullptr, nullptr));
      if (!cert) break;
      // Only certificates that the store accepted are counted.
      if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++certificates;
    }
    ERR_clear_error();  // the end of the text reads as an error
    if (certificates == 0) OLOG_FAILURE_AT(nullptr, "OSignedFile::open", "Unable to load trust anchor %s", anchor.c_str());
    loaded += certificates;
  }
  // Anchors that fail are logged and skipped; at least one certificate from any of them is enough.
  if (loaded == 0) return fail(error, "no trust anchor is configured");
  // An anchor may be an intermediate: the chain has to reach it, not a root beyond it.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The certificates carried in the signature are offered as intermediates for building the chain.
  CertStackPtr untrusted(CMS_get1_certs(cms.get()));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), cert, untrusted.get()) != 1) {
    return fail(error, "out of memory");
  }
  // Level 2: no certificate in the chain signed with SHA-1 or a short key.
  X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx.get()), 2);
  if (X509_verify_cert(ctx.get()) != 1) {
    return fail(error, std::string("the signer's chain does not reach a trust anchor: ") +
                           X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get())));
  }
  // Checked on the signer's own certificate only, after the chain is known good.
  if (!allowsCodeSigning(cert)) return fail(error, "the signer's certificate does not allow code signing");
  *signer = commonName(cert);
  if (signer->empty()) return fail(error, "the signer's certificate has no common name");
  return true;
}

// On failure this records the reason and returns a null BIO, which the callers test.
BioPtr openPem(const std::string& path, std::string* error) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) fail(error, "unable to open " + path);
  return bio;
}

}  // namespace

OSignedFile::~OSignedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// Takes the anchors from the platform settings.
std::unique_ptr<OSignedFile> OSignedFile::open(const std::string& path, std::string* error) {
  return open(path, OPlatformSettings::load()->trustAnchors(), error);
}

std::unique_ptr<OSignedFile> OSignedFile::open(const std::string& path, const std::vector<std::string>& anchors,
                                               std::string* error) {
  std::string reason;
  // O_CLOEXEC keeps the descriptor out of child processes unless it is executed on purpose.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    reason = std::string("unable to open the file: ") + strerror(errno);
  } else {
    // The descriptor that is verified is the one that runs, so only an account
    // that could change the program anyway may be able to change its bytes.
    std::string signer;
    // The protection check runs first, so verify is never run on bytes that others could still
    // rewrite. On success the descriptor's ownership passes to the OSignedFile.
    if (OProtectedFile::isProtectedWithFolders(fd, &reason) && verify(fd, anchors, &signer, &reason)) {
      return std::unique_ptr<OSignedFile>(new OSignedFile(fd, path, signer));
    }
    ::close(fd);
  }
  // Every failure, including a failed open, is logged with its reason.
  OLOG_FAILURE_AT(nullptr, "OSignedFile::open", "Signature check of %s failed: %s", path.c_str(), reason.c_str());
  if (error) *error = reason;
  return nullptr;
}

bool OSignedFile::sign(const std::string& keyFile, const std::string& certFile, const std::string& chainFile,
                       const std::string& path, std::string* error) {
  BioPtr keyBio = openPem(keyFile, error);
  if (!keyBio) return false;
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) return fail(error, "unable to read the key " + keyFile);
  BioPtr certBio = openPem(certFile, error);
  if (!certBio) return false;
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!cert) return fail(error, "unable to read the certificate " + certFile);
  // An empty stack when no chain file is given; CMS_sign receives a stack either way.
  CertStackPtr chain(sk_X509_new_null());
  if (!chainFile.empty()) {
    BioPtr chainBio = openPem(chainFile, error);
    if (!chainBio) return false;
    while (X509* extra = PEM_read_bio_X509(chainBio.get(), nullptr, nullptr, nullptr)) sk_X509_push(chain.get(), extra);
    ERR_clear_error();  // the end of the file reads as an error
    // A chain file that is named must hold at least one certificate.
    if (sk_X509_num(chain.get()) == 0) return fail(error, "no certificate in " + chainFile);
  }

  // O_APPEND places the signature and the trailer after the existing bytes.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0) return fail(error, "unable to open " + path + ": " + strerror(errno));
  uint64_t contentLength = 0, signatureLength = 0;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) {
    fail(error, path + " is not a regular file");
  } else if (readTrailer(fd, &contentLength, &signatureLength)) {
    ok = fail(error, path + " is already signed");
  }
  if (ok) {
    // Signs every current byte, [0, st_size).
    RangeSource source{fd, 0, static_cast<uint64_t>(st.st_size)};
    BioPtr content(BIO_new(rangeMethod()));
    BIO_set_data(content.get(), &source);
    // CMS_BINARY stops newline translation, so the digest covers the exact bytes; verify uses the
    // same flag.
    CmsPtr cms(CMS_sign(cert.get(), key.get(), chain.get(), content.get(), CMS_DETACHED | CMS_BINARY));
    unsigned char* der = nullptr;
    int length = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : -1;
    if (length <= 0) {
      ok = fail(error, "unable to sign " + path);
    } else {
      std::vector<uint8_t> tail(der, der + length);
      OPENSSL_free(der);
      uint64_t l = static_cast<uint64_t>(length);
      // Eight bytes, lowest first, matching the loop in readTrailer.
      for (int i = 0; i < 8; ++i) tail.push_back(static_cast<uint8_t>(l >> (8 * i)));
      tail.insert(tail.end(), kMagic, kMagic + sizeof kMagic);
      size_t done = 0;
      // Loops over partial writes and retries after EINTR.
      while (ok && done < tail.size()) {
        ssize_t n = ::write(fd, tail.data() + done, tail.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          ok = fail(error, "unable to write the signature to " + path + ": " + strerror(errno));
        else
          done += static_cast<size_t>(n);
      }
      // A half-written signature would make the file neither signed nor as it was.
      if (!ok && ftruncate(fd, st.st_size) != 0 && error) *error += " (and the file could not be restored)";
    }
  }
  // A close error is reported only when nothing failed earlier, so the first reason is kept.
  if (::close(fd) != 0 && ok) ok = fail(error, "unable to write the signature to " + path);
  return ok;
}
