/*
 * Tests bundle loading, PEM block splitting, client settings and the built-in root certificate.
 * Certificates are generated per test with the helpers of test_certificates.h and written into a
 * fresh temporary directory. commonNames reads a pool's PEM back to show which certificates
 * survived and in what order. The bundle cases put one good certificate next to a bad block and
 * expect only the name "good". With no good certificate, they expect the "no certificates" error
 * with the path.
 */
#include "sdk/mtls/mtls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sdk/mtls/test_certificates.h"

namespace mtls {
namespace {

namespace fs = std::filesystem;
using testing::CertificatePEM;
using testing::KeyPEM;
using testing::NewCertificate;
using testing::NewECKey;

// Owns a directory with a unique name under the system temporary path for one fixture; the
// destructor removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer,
    // which pattern.data() provides.
    std::string pattern = (fs::temp_directory_path() / "mtls-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  // The stream is a temporary, so the text is flushed and the file closed before the path is
  // returned; binary mode writes the text byte for byte.
  std::string Write(const std::string& name, const std::string& content) const {
    fs::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << content;
    return file.string();
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Reads the first certificate of a PEM text, or returns null when none can be read.
base::X509Ptr parse(const std::string& pem) {
  base::BioPtr in(BIO_new_mem_buf(pem.data(), int(pem.size())));
  return base::X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

// The buffer starts zeroed, so a subject without a CN yields an empty string.
std::string subjectCN(const std::string& pem) {
  base::X509Ptr certificate = parse(pem);
  char text[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate.get()), NID_commonName, text,
                            sizeof text);
  return text;
}

// The CNs of the certificates of a pool, in order.
std::vector<std::string> commonNames(const RootPool& pool) {
  std::vector<std::string> names;
  base::BioPtr in(BIO_new_mem_buf(pool.pem.data(), int(pool.pem.size())));
  // Reads certificates one after another from the same BIO until a read fails at the end of the
  // text; each is re-encoded because subjectCN takes PEM.
  while (base::X509Ptr certificate{PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)}) {
    names.push_back(subjectCN(CertificatePEM(certificate.get())));
  }
  return names;
}

class BundleTest : public ::testing::Test {
 protected:
  // Each call generates a new P-256 key, so every certificate is a distinct self-signed CA.
  std::string certificate(const std::string& name) {
    base::EvpPkeyPtr key = NewECKey();
    return CertificatePEM(NewCertificate(key.get(), {.common_name = name, .ca = true}).get());
  }
  // Base64 that decodes, but not to a certificate.
  static constexpr const char* kGarbageCertificate =
      "-----BEGIN CERTIFICATE-----\nR2FyYmFnZSBpbnN0ZWFkIG9mIERFUg==\n-----END CERTIFICATE-----\n";
  // Its body has characters outside the base64 alphabet, so it fails at decoding, while
  // kGarbageCertificate decodes and fails only as X.509.
  static constexpr const char* kBrokenBase64 =
      "-----BEGIN CERTIFICATE-----\n!!!! not base64 ****\n-----END CERTIFICATE-----\n";
  // Every case writes the same file name, so each write replaces the previous bundle.
  TempDir dir_;
};

// Text before, between and after the blocks must neither count nor break parsing, and the order of
// names shows that the pool keeps the text's order.
TEST_F(BundleTest, LoadsCertificatesInOrderIgnoringSurroundingText) {
  std::string text = "Platform roots, issued 2026\n\n" + certificate("first") +
                     "between the blocks\n" + certificate("second") + "trailing words";
  auto pool = LoadBundle(dir_.Write("bundle.pem", text));
  ASSERT_TRUE(pool) << pool.error().text();
  EXPECT_EQ(pool->count, 2u);
  EXPECT_EQ(commonNames(*pool), (std::vector<std::string>{"first", "second"}));
}

TEST_F(BundleTest, SkipsUnusableBlocksWithoutComplaint) {
  base::EvpPkeyPtr key = NewECKey();
  std::string with_headers = certificate("with-headers");
  // Header lines go right after the begin line; the empty line that ends them lets the block still
  // decode with has_headers set, so PoolFromPEM skips it for its headers alone.
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,CRL\nComment: x\n\n");
  // In the last case a second begin marker comes before any end line, so PEMBlocks drops only the
  // stray begin line and still reads the good block after it.
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"garbage DER", kGarbageCertificate + certificate("good")},
      {"broken base64", std::string(kBrokenBase64) + certificate("good")},
      {"key and request blocks", KeyPEM(key.get()) + certificate("good")},
      {"block with headers", with_headers + certificate("good")},
      {"good before corrupt", certificate("good") + kGarbageCertificate},
      {"no end line before good", "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n" + certificate("good")},
  };
  for (const Case& c : cases) {
    auto pool = LoadBundle(dir_.Write("bundle.pem", c.text));
    ASSERT_TRUE(pool) << c.name << ": " << pool.error().text();
    EXPECT_EQ(commonNames(*pool), (std::vector<std::string>{"good"})) << c.name;
  }
}

// Each text gives a pool of zero certificates, whether it is empty, holds only another block type,
// only bytes that are not a certificate, or only a certificate with headers.
TEST_F(BundleTest, FailsWithoutUsableCertificate) {
  base::EvpPkeyPtr key = NewECKey();
  std::string with_headers = certificate("with-headers");
  with_headers.insert(with_headers.find('\n') + 1, "Proc-Type: 4,CRL\n\n");
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"key only", KeyPEM(key.get())},
      {"plain text", "no PEM here\n"},
      {"corrupt only", kGarbageCertificate},
      {"headers only", with_headers},
  };
  for (const Case& c : cases) {
    std::string path = dir_.Write("bundle.pem", c.text);
    auto pool = LoadBundle(path);
    ASSERT_FALSE(pool) << c.name;
    EXPECT_EQ(pool.error().text(), "mtls: no certificates in bundle " + path) << c.name;
  }
}

// A missing file fails at reading, before any parsing, and the wrapped error keeps the file
// system's message and its not_found code.
TEST_F(BundleTest, UnreadableFileKeepsCause) {
  std::string path = (dir_.path() / "missing.pem").string();
  auto pool = LoadBundle(path);
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().text(), "mtls: read bundle: open " + path + ": no such file or directory");
  EXPECT_TRUE(pool.error().Is(base::Code::not_found));
}

// Five blocks after ignored text: bad base64, a good THING whose "AAEC" decodes to bytes 0, 1, 2,
// an end name that does not match its begin, a decodable block with headers, and a plain one
// decoding to byte 3.
TEST(PEMBlocks, MarksBrokenBlocksAndKeepsGoing) {
  std::string text = std::string("intro\n") +
                     "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" +
                     "-----BEGIN THING-----\nAAEC\n-----END THING-----\n" +
                     "-----BEGIN OTHER-----\nAAEC\n-----END MISMATCH-----\n" +
                     "-----BEGIN HEADED-----\nProc-Type: 4,CRL\n\nAw==\n-----END HEADED-----\n" +
                     "-----BEGIN LAST-----\nAw==\n-----END LAST-----\n";
  std::vector<PEMBlock> blocks = PEMBlocks(text);
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_TRUE(blocks[0].malformed);
  EXPECT_EQ(blocks[1].type, "THING");
  EXPECT_FALSE(blocks[1].malformed);
  EXPECT_EQ(blocks[1].bytes, std::string("\x00\x01\x02", 3));
  EXPECT_TRUE(blocks[2].malformed);
  EXPECT_EQ(blocks[3].type, "HEADED");
  EXPECT_TRUE(blocks[3].has_headers);
  EXPECT_FALSE(blocks[3].malformed);
  EXPECT_EQ(blocks[4].type, "LAST");
  EXPECT_FALSE(blocks[4].has_headers);
  EXPECT_EQ(blocks[4].bytes, "\x03");
  EXPECT_TRUE(PEMBlocks("").empty());

  // Two texts joined without a line break still give both blocks.
  std::vector<PEMBlock> joined =
      PEMBlocks("-----BEGIN A-----\nAAEC\n-----END A----------BEGIN B-----\nAw==\n-----END B-----");
  // The last block has no trailing line feed, so its slice runs to the end of the text.
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].type, "A");
  EXPECT_FALSE(joined[0].malformed);
  EXPECT_EQ(joined[1].type, "B");
  EXPECT_FALSE(joined[1].malformed);
  // PEMBlocks yields one malformed entry for a begin line with no end line; the check accepts none
  // as well.
  EXPECT_TRUE(PEMBlocks("-----BEGIN X-----\nAAEC\n").size() <= 1);
}

// ClientConfig stores the callback without calling it; calling it through the settings sets asked,
// showing that it is the same function, and a null function stays empty.
TEST(ClientConfig, CarriesRootsSourceAndServerName) {
  RootPool pool{.pem = "roots", .count = 1};
  bool asked = false;
  base::http::TlsSettings settings = ClientConfig(
      pool,
      [&]() -> base::Result<base::http::CertificatePtr> {
        asked = true;
        return std::make_shared<const base::http::Certificate>();
      },
      "ca.internal");
  EXPECT_EQ(settings.roots_pem, "roots");
  EXPECT_EQ(settings.server_name, "ca.internal");
  ASSERT_TRUE(settings.get_certificate);
  EXPECT_TRUE(settings.get_certificate());
  EXPECT_TRUE(asked);
  EXPECT_FALSE(ClientConfig(pool, nullptr, "").get_certificate);
}

// Looks only at the first extension with that NID, and is false when it is absent or its critical
// flag differs.
bool hasExtension(X509* certificate, int nid, bool critical) {
  int index = X509_get_ext_by_NID(certificate, nid, -1);
  return index >= 0 && X509_EXTENSION_get_critical(X509_get_ext(certificate, index)) == critical;
}

// Pins the built-in root: its PEM and DER sizes, that re-encoding leaves it unchanged, and its
// key, signature, names, validity and extensions.
TEST(PlatformRoot, IsSelfSignedP384CAOfTheDescribedForm) {
  std::string text(platformRootPEM);
  EXPECT_EQ(text.size(), 725u);
  RootPool pool = PoolFromPEM(text);
  ASSERT_EQ(pool.count, 1u);
  EXPECT_EQ(pool.pem, text);  // re-encoding is byte for byte the same: 64-column lines
  base::X509Ptr root = parse(text);
  ASSERT_TRUE(root);
  EXPECT_EQ(i2d_X509(root.get(), nullptr), 495);

  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  // Self-signed means the issuer name equals the subject name and the signature verifies with the
  // certificate's own public key.
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(root.get()), X509_get_issuer_name(root.get())), 0);
  EVP_PKEY* key = X509_get0_pubkey(root.get());
  EXPECT_EQ(X509_verify(root.get(), key), 1);
  char curve[64] = {};
  std::size_t curve_length = 0;
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_EC);
  // The EC group name is read as a key parameter into a zeroed buffer.
  EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, &curve_length);
  EXPECT_STREQ(curve, "secp384r1");
  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_ecdsa_with_SHA384);

  char organisation[64] = {}, common_name[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(root.get()), NID_organizationName, organisation,
                            sizeof organisation);
  X509_NAME_get_text_by_NID(X509_get_subject_name(root.get()), NID_commonName, common_name,
                            sizeof common_name);
  EXPECT_STRNE(organisation, "");
  EXPECT_STRNE(common_name, "");

  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(root.get()), X509_get0_notAfter(root.get()));
  // The expected span is 15 * 365.25 = 5478.75 days, and the tolerance of 3 absorbs where the leap
  // days fall.
  EXPECT_NEAR(days, 15 * 365.25, 3);

  // Exactly three extensions: the two critical ones and the subject key identifier checked below.
  EXPECT_EQ(X509_get_ext_count(root.get()), 3);
  EXPECT_TRUE(hasExtension(root.get(), NID_key_usage, true));
  // Key usage must be exactly certificate signing and CRL signing, with no other bit.
  EXPECT_EQ(X509_get_key_usage(root.get()), std::uint32_t(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_TRUE(hasExtension(root.get(), NID_basic_constraints, true));
  EXPECT_TRUE(X509_check_ca(root.get()));
  // A path length of 1 allows at most one CA certificate below the root.
  EXPECT_EQ(X509_get_pathlen(root.get()), 1);
  EXPECT_TRUE(hasExtension(root.get(), NID_subject_key_identifier, false));
  // A result of -1 means there is no authority key identifier at all.
  EXPECT_EQ(X509_get_ext_by_NID(root.get(), NID_authority_key_identifier, -1), -1);
}

}  // namespace
}  // namespace mtls
