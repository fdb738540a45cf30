#include "lab/server.h"

#include <httplib.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "lab/api.h"
#include "lab/authority.h"
#include "lab/faults.h"
#include "lab/files.h"
#include "lab/layout.h"
#include "lab/pki.h"
#include "lab/requests.h"
#include "lab/state.h"

namespace lab {
namespace {

using base::Fail;
using base::Result;

constexpr std::string_view kSessionContext = "pelicor-lab";

Result<Material> loadMaterial(const Layout& layout) {
  if (!Exists(layout.root_cert())) {
    return Fail(layout.dir + " is not a lab directory (create one with: pelicor-lab init " +
                layout.dir + ")");
  }
  Material material;
  material.root = TRY(ParseCertificatePem(TRY(ReadFile(layout.root_cert()))));
  material.root_key = TRY(ParsePrivateKeyPem(TRY(ReadFile(layout.root_key()))));
  material.server = TRY(ParseCertificatePem(TRY(ReadFile(layout.server_cert()))));
  material.server_key = TRY(ParsePrivateKeyPem(TRY(ReadFile(layout.server_key()))));
  return material;
}

enum class ClientCerts { optional, required };

// The CA asks for a client certificate but lets the handshake succeed with any
// or none: a renewal's certificate is judged per request, so that a bootstrap
// credential still works next to a stale certificate and a refusal can say why.
int acceptAnyCertificate(int, X509_STORE_CTX*) {
  return 1;
}

std::function<bool(SSL_CTX&)> tlsSetup(const Material& material, ClientCerts mode) {
  return [&material, mode](SSL_CTX& ctx) {
    if (SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(&ctx, material.server.get()) != 1 ||
        SSL_CTX_use_PrivateKey(&ctx, material.server_key.get()) != 1 ||
        SSL_CTX_check_private_key(&ctx) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), material.root.get()) != 1 ||
        SSL_CTX_add_client_CA(&ctx, material.root.get()) != 1 ||
        SSL_CTX_set_session_id_context(
            &ctx, reinterpret_cast<const unsigned char*>(kSessionContext.data()),
            unsigned(kSessionContext.size())) != 1) {
      return false;
    }
    if (mode == ClientCerts::required) {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      SSL_CTX_set_purpose(&ctx, X509_PURPOSE_SSL_CLIENT);
    } else {
      SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER, acceptAnyCertificate);
    }
    return true;
  };
}

// A server with the address it listens on and the thread that runs it.
struct Service {
  std::string name;
  std::string scheme;
  std::unique_ptr<httplib::Server> server;
  ListenAddress address;
  std::thread thread;
  std::atomic<bool> ended_early{false};
};

// The library's default adds SO_REUSEPORT, with which a second lab could listen on
// the same port and take every other connection; SO_REUSEADDR alone refuses it.
void exclusiveAddress(socket_t socket) {
  int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

Result<void> listen(Service& service) {
  service.server->set_socket_options(exclusiveAddress);
  const ListenAddress& wanted = service.address;
  int port = wanted.port;
  if (port == 0) {
    port = service.server->bind_to_any_port(wanted.host);
  } else if (!service.server->bind_to_port(wanted.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    return Fail(service.name + ": cannot listen on " + HostPort(wanted) +
                " (address in use or not local?)");
  }
  service.address.port = port;
  return {};
}

// The echo service answers the caller's address, or the fixed answer when one is set.
void installEcho(httplib::Server& server, const std::string& fixed_answer) {
  server.Get("/", [&fixed_answer](const httplib::Request& req, httplib::Response& res) {
    std::string answer = fixed_answer.empty() ? PeerAddress(req.remote_addr) : fixed_answer;
    res.set_content(answer + "\n", "text/plain; charset=utf-8");
  });
}

sigset_t stopSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

std::string sslError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0)
    return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "error " + std::to_string(code);
}

}  // namespace

Result<void> Serve(const ServeOptions& options, std::ostream& out, base::Logger& log) {
  Layout layout{options.dir};
  Material material = TRY(loadMaterial(layout));
  State state = TRY(StateStore(options.dir).Read());

  // Stop signals are taken by sigwait below; blocking them before any thread
  // starts keeps them away from the server threads, which inherit the mask.
  sigset_t signals = stopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Stopper stopper;
  FaultInjector faults(options.dir, stopper);
  Authority authority(options.dir, options.cert_lifetime, material, log, faults);
  Api api(options.dir, options.zone, material, log, faults);
  std::vector<std::unique_ptr<Service>> services;
  auto add = [&](std::string name, std::string scheme, std::unique_ptr<httplib::Server> server,
                 const ListenAddress& address) -> Result<void> {
    if (!server->is_valid())
      return Fail(name + ": TLS setup failed: " + sslError());
    auto service = std::make_unique<Service>();
    service->name = std::move(name);
    service->scheme = std::move(scheme);
    service->server = std::move(server);
    service->address = address;
    services.push_back(std::move(service));
    return {};
  };
  TRY(add("ca", "https",
          std::make_unique<httplib::SSLServer>(tlsSetup(material, ClientCerts::optional)),
          options.ca));
  TRY(add("api", "https",
          std::make_unique<httplib::SSLServer>(tlsSetup(material, ClientCerts::required)),
          options.api));
  PrepareServer(*services[0]->server, "ca", Style::text, log);
  authority.Install(*services[0]->server);
  PrepareServer(*services[1]->server, "api", Style::json, log);
  api.Install(*services[1]->server);
  if (options.echo) {
    TRY(add("echo", "http", std::make_unique<httplib::Server>(), *options.echo));
    PrepareServer(*services[2]->server, "echo", Style::text, log);
    installEcho(*services[2]->server, options.echo_answer);
  }

  for (auto& service : services)
    TRY(listen(*service));
  for (auto& service : services) {
    Service* running = service.get();
    running->thread = std::thread([running] {
      running->server->listen_after_bind();
      // Ending on its own means the server failed: wake the main thread.
      if (!running->ended_early.exchange(true))
        kill(getpid(), SIGTERM);
    });
  }
  // Announce only servers that accept: stop() before that would be lost.
  for (auto& service : services) {
    while (!service->server->is_running() && !service->ended_early) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  for (auto& service : services) {
    std::string url = ServiceUrl(service->scheme, service->address);
    out << service->name << ' ' << url << '\n';
    log.Info("serving", {{"service", service->name}, {"url", url}});
  }
  // Faults live in the lab's state, so one set before a restart is still in force.
  for (const auto& [path, fault] : state.faults)
    out << DescribeFault(path, fault) << '\n';
  out << "ready" << std::endl;

  int received = 0;
  sigwait(&signals, &received);
  log.Info("lab stopping", {{"signal", std::string(received == SIGINT ? "SIGINT" : "SIGTERM")}});

  std::vector<std::string> failed;
  for (auto& service : services) {
    if (service->ended_early.exchange(true))
      failed.push_back(service->name);
  }
  stopper.Stop();
  for (auto& service : services)
    service->server->stop();
  for (auto& service : services)
    service->thread.join();
  if (!failed.empty()) {
    std::string names;
    for (const std::string& name : failed)
      names += (names.empty() ? "" : ", ") + name;
    return Fail("server stopped unexpectedly: " + names);
  }
  return {};
}

}  // namespace lab
