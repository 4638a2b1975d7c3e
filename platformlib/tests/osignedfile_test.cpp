/*
 * Checks that a program counts as the maker's only when it is signed with a valid certificate
 * chain, is intact and is protected, and that the file which passed the check is the one that
 * runs. A certificate set is built once per suite with the openssl command line in a temporary
 * folder. Each test copies the child program under a fresh per-test root and signs it, either with
 * OSignedFile::sign or with openssl cms in the same layout. It then asks OSystem, which reads the
 * expected publisher and trust anchors from a settings.json under that root. SetUpTestSuite must
 * run before pem() or key() name any file, since both build paths inside pki.
 */
#include "platformlib/osignedfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platformlib/oprocess.h"
#include "platformlib/osystem.h"
#include "platformtest.h"
#include "tovtestroot.h"

namespace {

using platformtest::readFile;
using platformtest::run;

// Certificates made once with the openssl tool: a root, an intermediate,
// the maker, another publisher, a TLS-only certificate in the maker's name,
// and a rogue root with its own "maker".
class OSignedFileTest : public ::testing::Test {
 protected:
  // Folder holding every key, request and certificate; shared by all tests and removed with
  // everything in it in TearDownTestSuite.
  static std::string pki;

  static void SetUpTestSuite() {
    // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array rather than a
    // string literal.
    char pattern[] = "/tmp/tovpki.XXXXXX";
    pki = mkdtemp(pattern);
    TovTestRoot::write(pki + "/ca.ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    TovTestRoot::write(pki + "/code.ext",
                       "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n");
    TovTestRoot::write(pki + "/tls.ext", "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Roots come first and inter before maker2, because issue() needs the issuing certificate and
    // key to exist already.
    makeRoot("root", "Tov Test Root");
    makeRoot("rogue", "Tov Rogue Root");
    issue("inter", "Tov Test Intermediate", "root", "ca.ext");
    issue("maker", "Kelo Test Maker", "root", "code.ext");
    issue("other", "Other Publisher", "root", "code.ext");
    // Same name as the maker but only serverAuth usage, so a matching name alone must not be
    // enough.
    issue("tls", "Kelo Test Maker", "root", "tls.ext");
    issue("maker2", "Kelo Test Maker", "inter", "code.ext");
    // The maker's name again, but issued under the rogue root.
    issue("fake", "Kelo Test Maker", "rogue", "code.ext");
    // The certificate itself is signed with SHA-1; its key and extensions match the maker's.
    issue("sha1", "Kelo Test Maker", "root", "code.ext", "-sha1");
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(pki); }

  static std::string pem(const std::string& name) { return pki + "/" + name + ".pem"; }
  static std::string key(const std::string& name) { return pki + "/" + name + ".key"; }
  // Makes an unencrypted P-256 key with the given common name; the extra arguments decide between
  // a self-signed certificate (-x509) and a signing request.
  static void newKey(const std::string& name, const std::string& cn, const std::vector<std::string>& extra) {
    std::vector<std::string> argv{"openssl", "req",     "-newkey", "ec",    "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                  "-nodes",  "-keyout", key(name), "-subj", "/CN=" + cn};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // ASSERT in a void helper only returns from the helper; the failure still marks the running
    // test.
    ASSERT_EQ(run(argv), 0) << name;
  }
  static void makeRoot(const std::string& name, const std::string& cn) {
    newKey(name, cn,
           {"-x509", "-days", "3", "-out", pem(name), "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
  }
  static void issue(const std::string& name, const std::string& cn, const std::string& ca, const std::string& ext,
                    const std::string& digest = "-sha256") {
    // Shared by every issue() call, so serials never repeat: inter gets 11, maker 12, and so on up
    // to sha1 with 17.
    static int serial = 10;
    newKey(name, cn, {"-out", pki + "/" + name + ".csr"});
    ASSERT_EQ(run({"openssl", "x509", "-req", "-in", pki + "/" + name + ".csr", "-CA", pem(ca), "-CAkey", key(ca),
                   "-set_serial", std::to_string(++serial), "-days", "3", digest, "-extfile", pki + "/" + ext, "-out",
                   pem(name)}),
              0)
        << name;
  }

  // Signs with the openssl tool and the given digest, in the layout sign() writes.
  static void signWithDigest(const std::string& path, const std::string& signer, const std::string& digest) {
    // -binary keeps the input bytes untranslated, so the detached signature covers exactly the
    // file's contents.
    std::string signature = path + ".sig";
    ASSERT_EQ(run({"openssl", "cms", "-sign", "-binary", "-in", path, "-signer", pem(signer), "-inkey", key(signer),
                   "-md", digest, "-outform", "DER", "-out", signature}),
              0);
    std::string der = readFile(signature);
    std::string trailer;
    // Appends the signature's length as 8 bytes, least significant first: a 1234-byte signature
    // (0x4D2) gives D2 04 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) trailer.push_back(static_cast<char>((der.size() >> (8 * i)) & 0xff));
    TovTestRoot::write(path, readFile(path) + der + trailer + "TOVSIGN1");
    std::filesystem::remove(signature);
  }

  TovTestRoot root;

  void SetUp() override {
    // The publisher is spelled in a different case from the certificates' "Kelo Test Maker", yet
    // the maker's program is expected to pass.
    writeSettings("{\"expected_publisher\": \"kelo test MAKER\", \"trust_anchors\": [\"" + pem("root") + "\"]}");
  }

  // Tests pass other modes to show that a settings file writable by others is ignored.
  void writeSettings(const std::string& json, mode_t mode = 0644) {
    std::filesystem::create_directories(root.file("var/lib/tov-platform"));
    std::string path = root.file("var/lib/tov-platform/settings.json");
    TovTestRoot::write(path, json);
    chmod(path.c_str(), mode);
  }

  // A fresh copy of the child program named *.exe, optionally signed.
  std::string program(const std::string& name, const std::string& signer = "", const std::string& chain = "") {
    std::string path = root.file(name);
    // copy_file throws when the target exists, so every call needs a name of its own.
    std::filesystem::copy_file(TOV_TEST_CHILD, path);
    if (!signer.empty()) {
      std::string error;
      EXPECT_TRUE(OSignedFile::sign(key(signer), pem(signer), chain, path, &error)) << error;
    }
    return path;
  }

  // The argument is a whole command line; callers add switches to show that only the program part
  // is checked.
  static bool signedByPublisher(const std::string& commandLine) {
    OString cmd(commandLine);
    return OSystem::isSignedByPublisher(&cmd);
  }
  static std::string signer(const std::string& path) {
    OString p(path);
    auto name = OSystem::getSignerName(&p);
    // Returns "<null>" when no name comes back, so cases can compare plain strings.
    return name ? name->narrow() : "<null>";
  }
};
std::string OSignedFileTest::pki;

TEST_F(OSignedFileTest, OnlyTheMakersValidSignatureCounts) {
  struct Case {
    const char* label;
    std::string signer;  // key used; empty: unsigned
    std::string chain;
    bool accepted;
    std::string name;
  } cases[] = {
      {"maker", "maker", "", true, "Kelo Test Maker"},
      {"other publisher", "other", "", false, "Other Publisher"},
      {"maker below an intermediate", "maker2", pem("inter"), true, "Kelo Test Maker"},
      {"intermediate missing", "maker2", "", false, "<null>"},
      {"not a code-signing certificate", "tls", "", false, "<null>"},
      {"chain of another root", "fake", pem("rogue"), false, "<null>"},
      {"maker's certificate only carried", "other", pem("maker"), false, "Other Publisher"},
      {"unsigned", "", "", false, "<null>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Names prog1.exe, prog2.exe and so on, because program() cannot reuse a path.
    std::string name = "prog" + std::to_string(++n) + ".exe";
    std::string path = program(name, c.signer, c.chain);
    EXPECT_EQ(signedByPublisher(path + " -switch=1"), c.accepted) << c.label;
    // A signer's name is reported even when it is not the expected publisher ("Other Publisher"),
    // but not when the chain itself fails.
    EXPECT_EQ(signer(path), c.name) << c.label;
  }
  // A path that does not exist and one without the .exe ending are both refused.
  EXPECT_FALSE(signedByPublisher(root.file("missing.exe")));
  EXPECT_FALSE(signedByPublisher(root.file("no-extension")));
}

TEST_F(OSignedFileTest, AnyChangeAfterSigningBreaksTheSignature) {
  // Offsets from the start, or from the end when negative: -8 is the first byte of "TOVSIGN1" and
  // -40 lies inside the signature, before the 16-byte length and marker.
  for (off_t at : {off_t(0), off_t(100), off_t(-40), off_t(-8)}) {
    std::string path = program("t" + std::to_string(at < 0 ? -at : at) + ".exe", "maker");
    std::string bytes = readFile(path);
    // For a 5000-byte file, -40 gives 4960.
    size_t offset = at >= 0 ? static_cast<size_t>(at) : bytes.size() - static_cast<size_t>(-at);
    // XOR with 0x20 changes one bit, for example 'T' to 't' in the marker.
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
    TovTestRoot::write(path, bytes);
    EXPECT_FALSE(signedByPublisher(path)) << at;
  }
  std::string appended = program("appended.exe", "maker");
  // Bytes after the marker mean the trailer is no longer at the end of the file.
  TovTestRoot::write(appended, readFile(appended) + "more");
  EXPECT_FALSE(signedByPublisher(appended));
}

TEST_F(OSignedFileTest, TrustComesOnlyFromAProtectedSettingsFile) {
  std::string path = program("p.exe", "maker");
  EXPECT_TRUE(signedByPublisher(path));

  // Writable by others: ignored, and without anchors nothing verifies.
  writeSettings("{\"expected_publisher\": \"Kelo Test Maker\", \"trust_anchors\": [\"" + pem("root") + "\"]}", 0666);
  EXPECT_FALSE(signedByPublisher(path));

  // Missing: the compiled publisher, which is not this test's maker, and no anchors.
  std::filesystem::remove(root.file("var/lib/tov-platform/settings.json"));
  EXPECT_FALSE(signedByPublisher(path));

  // A readable settings file whose only anchor is the rogue root still rejects a chain that leads
  // to the real root.
  writeSettings("{\"expected_publisher\": \"Kelo Test Maker\", \"trust_anchors\": [\"" + pem("rogue") + "\"]}");
  EXPECT_FALSE(signedByPublisher(path));

  // An anchor may be an intermediate.
  writeSettings("{\"expected_publisher\": \"Kelo Test Maker\", \"trust_anchors\": [\"" + pem("inter") + "\"]}");
  EXPECT_TRUE(signedByPublisher(program("p2.exe", "maker2", pem("inter"))));
}

TEST_F(OSignedFileTest, OnlyAProgramNobodyElseCanChangeIsRun) {
  struct Case {
    const char* label;
    std::string folder;  // below the test root, made with the modes given
    std::vector<mode_t> folderModes;
    mode_t fileMode;
    uid_t owner;
    bool accepted;
  } cases[] = {
      {"protected", "a", {0755}, 0755, 0, true},
      {"file writable by all", "b", {0755}, 0757, 0, false},
      {"file writable by its group", "c", {0755}, 0775, 0, false},
      {"folder writable by all", "d", {0777}, 0755, 0, false},
      {"folder above writable by its group", "e/f", {0775, 0755}, 0755, 0, false},
      {"sticky folder writable by all", "g", {01777}, 0755, 0, true},
      {"file of another account", "h", {0755}, 0755, 65534, false},
  };
  for (const Case& c : cases) {
    // Cases that hand the file to another account need root and are skipped otherwise.
    if (c.owner != 0 && geteuid() != 0) continue;  // only root can give a file away
    std::filesystem::create_directories(root.file(c.folder));
    std::string path = program(c.folder + "/prog.exe", "maker");
    chmod(path.c_str(), c.fileMode);
    if (c.owner != 0) {
      ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    }
    std::string folder = c.folder;
    // The first mode goes to the named folder and each next one to its parent: for "e/f", "e/f"
    // gets 0775 and "e" gets 0755.
    for (mode_t mode : c.folderModes) {
      chmod(root.file(folder).c_str(), mode);
      folder = std::filesystem::path(folder).parent_path();
    }
    EXPECT_EQ(signedByPublisher(path), c.accepted) << c.label;
    // A refused program also yields no signer name.
    EXPECT_EQ(signer(path), c.accepted ? "Kelo Test Maker" : "<null>") << c.label;
  }
}

TEST_F(OSignedFileTest, Sha1SignaturesAreRefused) {
  // Both start unsigned so that openssl alone does the signing, differing only in digest.
  std::string strong = program("sha256.exe"), weak = program("sha1.exe");
  signWithDigest(strong, "maker", "sha256");
  signWithDigest(weak, "maker", "sha1");
  EXPECT_TRUE(signedByPublisher(strong));
  EXPECT_FALSE(signedByPublisher(weak));
  // A certificate signed with SHA-1 breaks the chain.
  EXPECT_FALSE(signedByPublisher(program("sha1-certificate.exe", "sha1")));
}

TEST_F(OSignedFileTest, AnchorsPassTheChecksOfTheSettingsFile) {
  std::string path = program("p.exe", "maker");
  std::string anchor = root.file("anchor.pem"), link = root.file("anchor-link.pem");
  std::filesystem::copy_file(pem("root"), anchor);
  std::filesystem::create_symlink(anchor, link);
  for (const std::string& named : {anchor, link}) {
    for (mode_t mode : {0644, 0664, 0646}) {
      // The link resolves to the same file, so its mode changes too; only the plain path with mode
      // 0644 is accepted.
      chmod(anchor.c_str(), mode);
      writeSettings("{\"expected_publisher\": \"Kelo Test Maker\", \"trust_anchors\": [\"" + named + "\"]}");
      EXPECT_EQ(signedByPublisher(path), mode == 0644 && named == anchor) << named << " " << std::oct << mode;
    }
  }
}

TEST_F(OSignedFileTest, TovsignSignsAndVerifies) {
  std::string path = program("tool.exe");
  std::string out = root.file("out"), err = root.file("err");
  // An unsigned file makes verify exit with 1 and explain itself on stderr.
  EXPECT_EQ(run({TOV_SIGN_TOOL, "verify", path}, out, err), 1);
  EXPECT_NE(readFile(err).find("not signed by the maker"), std::string::npos) << readFile(err);

  EXPECT_EQ(run({TOV_SIGN_TOOL, "sign", key("maker2"), pem("maker2"), pem("inter"), path}), 0);
  EXPECT_EQ(run({TOV_SIGN_TOOL, "verify", "--ca", pem("root"), path}, out, err), 0);
  EXPECT_EQ(readFile(out), "Kelo Test Maker\n");
  // Without --ca the anchors come from the settings file, which SetUp points at the test root.
  EXPECT_EQ(run({TOV_SIGN_TOOL, "verify", path}, out, err), 0);  // the configured anchors
  EXPECT_EQ(run({TOV_SIGN_TOOL, "verify", "--ca", pem("rogue"), path}, out, err), 1);
  // A second sign is refused with 1 and leaves the maker's signature unchanged, as the next verify
  // shows.
  EXPECT_EQ(run({TOV_SIGN_TOOL, "sign", key("other"), pem("other"), path}), 1);  // signed already
  EXPECT_EQ(run({TOV_SIGN_TOOL, "verify", "--ca", pem("root"), path}, out, err), 0);
  EXPECT_EQ(readFile(out), "Kelo Test Maker\n");
  // Sign with only a path exits with 2.
  EXPECT_EQ(run({TOV_SIGN_TOOL, "sign", path}), 2);
  EXPECT_TRUE(signedByPublisher(path));
}

TEST_F(OSignedFileTest, TheVerifiedFileIsTheOneThatRuns) {
  std::string path = program("verified.exe", "maker");
  OString cmd(path + " report");
  // The returned image stands for the file as it was verified; the later starts are handed this
  // image, not just the path.
  auto image = OSystem::openSignedByPublisher(&cmd);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->signerName(), "Kelo Test Maker");

  // Swapped after the check: the start must still run what was verified.
  std::string swap = root.file("swap");
  TovTestRoot::write(swap, "#!/bin/sh\nexit 0\n");
  chmod(swap.c_str(), 0755);
  // Rename replaces the directory entry, so the path now names a script that would exit without
  // writing a report.
  ASSERT_EQ(rename(swap.c_str(), path.c_str()), 0);

  std::string report = root.file("report");
  OStringArray args;
  args.push_back(std::make_unique<OString>("report"));
  args.push_back(std::make_unique<OString>(report));
  OString exe(path);
  auto process = OProcess::executeWithCreateProcess(&exe, &args, nullptr, image.get());
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->status().narrow(), "undefined");
  // The report appears only if the verified child program ran with these arguments, even though
  // argv0 still shows the swapped path.
  ASSERT_TRUE(platformtest::waitUntil([&] { return platformtest::exists(report); }));
  auto values = platformtest::readReport(report);
  EXPECT_EQ(values["argv0"], path);

  std::string detached = root.file("detached");
  OString target(path);
  OStringArray detachedArgs;
  detachedArgs.push_back(std::make_unique<OString>("report"));
  detachedArgs.push_back(std::make_unique<OString>(detached));
  // The detached start also takes the image and must likewise run the verified program.
  EXPECT_TRUE(OProcess::executeNoControl(&target, &detachedArgs, image.get()));
  EXPECT_TRUE(platformtest::waitUntil([&] { return platformtest::exists(detached); }));
}

}  // namespace
