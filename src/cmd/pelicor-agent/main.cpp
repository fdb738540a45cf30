#include <curl/curl.h>

#include <cstdlib>
#include <iostream>
#include <span>
#include <string>
#include <vector>

#include "cmd/pelicor-agent/commands.h"
#include "cmd/pelicor-agent/install.h"

namespace {

// Runs before a command starts any thread: libcurl's global setup is not
// thread-safe. Help and version skip it, and with it the loading of OpenSSL's
// configuration, which is most of their start-up.
void prepareNetwork() {
  // The agent reads no environment variable of its own; libcurl would create
  // the file this one names to log TLS secrets in.
  ::unsetenv("SSLKEYLOGFILE");
  curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Other users can read the command line; the parsed copy keeps the values.
  cli::blankSecretArguments(std::span<char*>(argv + 1, std::size_t(argc - 1)));
  return cli::dispatch(args, std::cout, std::cerr, prepareNetwork);
}
