#include <curl/curl.h>

#include <iostream>
#include <string>
#include <vector>

#include "cmd/pelicor-agent/commands.h"

int main(int argc, char** argv) {
  // Once, before any thread exists: libcurl's global setup is not thread-safe.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return dispatch(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
