// PEM bundles, as mtls::LoadBundle reads a trust bundle file (PoolFromPEM is its
// work on the file's bytes): any text gives blocks and a pool without crashing,
// the pool holds no more roots than the text has certificate blocks, and the
// pool's own PEM, which the HTTP layer trusts, reads back as the same pool.
#include "fuzz.h"
#include "sdk/mtls/mtls.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<mtls::PEMBlock> blocks = mtls::PEMBlocks(text);
  std::size_t certificates = 0;
  for (const mtls::PEMBlock& block : blocks) {
    if (block.malformed)
      FUZZ_REQUIRE(block.type.empty() && block.bytes.empty());
    else if (block.type == "CERTIFICATE" && !block.has_headers)
      ++certificates;
  }

  mtls::RootPool pool = mtls::PoolFromPEM(text);
  FUZZ_REQUIRE(pool.count <= certificates);
  FUZZ_REQUIRE((pool.count == 0) == pool.pem.empty());
  mtls::RootPool again = mtls::PoolFromPEM(pool.pem);
  FUZZ_REQUIRE(again.count == pool.count && again.pem == pool.pem);
  std::vector<mtls::PEMBlock> pool_blocks = mtls::PEMBlocks(pool.pem);
  FUZZ_REQUIRE(pool_blocks.size() == pool.count);
  return 0;
}
