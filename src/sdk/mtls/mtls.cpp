/*
 * Splits PEM text into blocks and builds from them the pool of trusted roots that the HTTP
 * client's TLS settings take. PEMBlocks finds each begin marker itself and hands OpenSSL only the
 * text up to that block's end line, so a broken block becomes a malformed entry and the scan goes
 * on. PoolFromPEM keeps the header-less CERTIFICATE blocks that parse and re-encodes them.
 * LoadBundle adds file reading and refuses a pool with no certificate, and ClientConfig packs
 * roots, certificate callback and server name into TlsSettings.
 */
#include "sdk/mtls/mtls.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>

#include "base/files.h"
#include "base/openssl.h"

namespace mtls {
namespace {

// Lets unique_ptr release buffers that OpenSSL allocated, which must go back through OPENSSL_free
// rather than delete.
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using OpenSslText = std::unique_ptr<char, OpenSslFree>;
using OpenSslBytes = std::unique_ptr<unsigned char, OpenSslFree>;

// The BIO reads text's memory directly without copying it, so text must outlive the BIO.
base::BioPtr memoryBio(std::string_view text) {
  return base::BioPtr(BIO_new_mem_buf(text.data(), int(text.size())));
}

std::string encodeCertificate(X509* certificate) {
  base::BioPtr out(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(out.get(), certificate);
  char* data = nullptr;
  // data points into the BIO's own buffer, so it is copied into the string before out is freed on
  // return.
  long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, std::size_t(length));
}

// Puts a block that begins right after the end line of the previous one (two
// PEM texts joined without a line break) on a line of its own.
std::string separateAdjacentBlocks(std::string_view text) {
  constexpr std::string_view kJoined = "----------BEGIN ";
  std::string separated(text);
  for (std::size_t at = separated.find(kJoined); at != std::string::npos;
       at = separated.find(kJoined, at + kJoined.size())) {
    // Position at+5 is just after the five dashes that close the end line: "-----END
    // A----------BEGIN B" becomes "-----END A-----", a line feed, then "-----BEGIN B". The search
    // resumes past the inserted text.
    separated.insert(at + 5, 1, '\n');
  }
  return separated;
}

// One block, from its begin line to its end line.
PEMBlock readBlock(std::string_view text) {
  base::BioPtr in = memoryBio(text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Clearing before and after keeps the thread's OpenSSL error queue free of reader failures, both
  // stale ones and those caused by a broken block.
  ERR_clear_error();
  int ok = PEM_read_bio_ex(in.get(), &name, &header, &data, &length, PEM_FLAG_EAY_COMPATIBLE);
  OpenSslText name_owner(name), header_owner(header);
  OpenSslBytes data_owner(data);
  ERR_clear_error();
  // A body that is not valid base64, or an end line whose name differs from the begin line, lands
  // here.
  if (ok != 1)
    return PEMBlock{.type = "", .malformed = true, .bytes = ""};
  return PEMBlock{.type = name,
                  .has_headers = header != nullptr && header[0] != '\0',
                  .bytes = std::string(reinterpret_cast<char*>(data), std::size_t(length))};
}

}  // namespace

std::vector<PEMBlock> PEMBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kEnd = "-----END ";
  std::vector<PEMBlock> blocks;
  std::string separated = separateAdjacentBlocks(text);
  std::string_view rest = separated;
  // Each block is read on its own, so a broken one (a missing end line, say) costs
  // only its own begin line and never the good block that follows it.
  for (std::size_t begin = rest.find(kBegin); begin != std::string_view::npos;
       begin = rest.find(kBegin)) {
    rest.remove_prefix(begin);
    std::size_t end = rest.find(kEnd);
    std::size_t next = rest.find(kBegin, kBegin.size());
    // A block has no end of its own when no end marker follows or when the next begin marker comes
    // first; in that case the end marker found belongs to a later block.
    if (end == std::string_view::npos || (next != std::string_view::npos && next < end)) {
      blocks.push_back(PEMBlock{.type = "", .malformed = true, .bytes = ""});
      std::size_t line_end = rest.find('\n');
      rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
      continue;
    }
    // The slice runs through the end line's line feed, or to the end of the text when the last
    // line has none.
    std::size_t block_end = rest.find('\n', end);
    block_end = block_end == std::string_view::npos ? rest.size() : block_end + 1;
    blocks.push_back(readBlock(rest.substr(0, block_end)));
    rest.remove_prefix(block_end);
  }
  return blocks;
}

RootPool PoolFromPEM(std::string_view text) {
  RootPool pool;
  for (const PEMBlock& block : PEMBlocks(text)) {
    if (block.malformed || block.has_headers || block.type != "CERTIFICATE")
      continue;
    auto certificate = base::ParseCertificate(block.bytes);
    if (!certificate)
      continue;
    // Re-encoding drops headers and surrounding text, so pool.pem holds nothing but PEM
    // certificates.
    pool.pem += encodeCertificate(certificate->get());
    ++pool.count;
  }
  return pool;
}

base::Result<RootPool> LoadBundle(const std::string& path) {
  auto text = base::ReadFile(path);
  // The read error is wrapped rather than replaced, so its cause and its code reach the caller.
  if (!text)
    return base::Wrap("mtls: read bundle", std::move(text).error());
  RootPool pool = PoolFromPEM(*text);
  if (pool.count == 0)
    return base::Fail("mtls: no certificates in bundle " + path);
  return pool;
}

base::http::TlsSettings ClientConfig(const RootPool& roots, GetCertificate get_certificate,
                                     std::string server_name) {
  return base::http::TlsSettings{.roots_pem = roots.pem,
                                 .get_certificate = std::move(get_certificate),
                                 .server_name = std::move(server_name)};
}

}  // namespace mtls
