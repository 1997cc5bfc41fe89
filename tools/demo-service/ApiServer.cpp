#include "tools/demo-service/ApiServer.h"

#include <sys/socket.h>

#include <cstdio>
#include <stdexcept>

#include "platform/AsciiText.h"
#include "platform/UriEscape.h"
#include "tools/demo-service/Encoding.h"
#include "tools/demo-service/LoopbackListener.h"

namespace zentrika::demo {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::ordered_json;

// Content type of every JSON answer, errors included.
constexpr const char* kJson = "application/json; charset=utf-8";

// Sets the status and the compact JSON text as the body; a later header or status change on `res`
// still applies.
void SendJson(Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), kJson);
}

// Errors and plain notices share one shape, {"Message": text}, with the given HTTP status.
void SendMessage(Response& res, int status, const std::string& message) {
    SendJson(res, status, ordered_json{{"Message", message}});
}

// The path's segments, each percent-decoded on its own, so an id may hold an escaped "/".
std::optional<std::vector<std::string>> RawSegments(const Request& req) {
    // Works from the raw target, not the decoded path: the query is cut off, then each
    // "/"-separated piece is decoded alone. For example "/v1/x/a%2Fb/key?z=1" gives "", "v1", "x",
    // "a/b", "key". One piece that fails to decode makes the whole result none.
    std::string_view target(req.target);
    target = target.substr(0, target.find('?'));
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        // The last piece runs to the end of the target, so a trailing "/" yields an empty final
        // segment.
        std::size_t end = target.find('/', start);
        auto decoded = UnescapeDataString(target.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!decoded) return std::nullopt;
        segments.push_back(std::move(*decoded));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return segments;
}

// The decoded segment at `index` of a path with exactly `count` segments (the empty one before
// the leading "/" included).
std::optional<std::string> PathId(const Request& req, std::size_t count, std::size_t index) {
    // The count must match exactly, so extra or missing segments fail rather than shift the index.
    // With count 5 and index 3, "/v1/company-certificates/abc/key" gives "abc". An empty segment
    // there is also none.
    auto segments = RawSegments(req);
    if (!segments || segments->size() != count || (*segments)[index].empty()) return std::nullopt;
    return (*segments)[index];
}

bool IsBlank(const std::string& text) {
    // True for the empty string as well as for whitespace only.
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::optional<std::string> QueryValue(const Request& req, const char* name) {
    // None when the parameter is absent. A present but empty value comes back as "", which callers
    // reject through IsBlank.
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
}

// The one token answer shape, used for password sign-in, refresh and the external token exchange
// alike.
ordered_json AuthTokenJson(const DemoUser& user, const TokenIssuer::Issued& issued) {
    return ordered_json{
        {"AccessToken", issued.accessToken},
        {"RefreshToken", issued.refreshToken},
        {"TokenType", "Bearer"},
        {"ExpiresAtUtc", FormatUtc(issued.accessExpiresAt)},
        {"UserId", user.id},
        {"UserName", user.userName},
        {"Email", user.email},
    };
}

// The fields both certificate collections share; each listing route adds its own group or user
// fields to this object.
ordered_json BaseCertificateJson(const DemoCertificate& cert) {
    // Certificate expiry is written with a numeric offset, token expiry with "Z": both are
    // ISO 8601 forms the client must read.
    return ordered_json{
        {"Id", cert.id},
        {"CompanyId", cert.companyId},
        {"Thumbprint", cert.thumbprint},
        {"ExpirationDate", FormatUtc(cert.expiration, false)},
        {"Alias", cert.alias},
        {"CommonName", cert.commonName},
    };
}

}  // namespace

// Keeps references, so the data, options, providers and fault plan must outlive the server. The
// server is built here but only bound by Bind. A null `tls` gives plain HTTP.
ApiServer::ApiServer(const DemoData& data, const ServiceOptions& options, OidcProvider& oidc,
                     TokenIssuer& tokens, FaultPlan& faults, const TlsIdentity* tls)
    : data_(data), options_(options), oidc_(oidc), tokens_(tokens), faults_(faults), tls_(tls) {
    server_ = MakeServer();
}

// Used for the first server and again for each restart, so a restarted listener has the same
// settings, hooks and routes as the first.
std::unique_ptr<httplib::Server> ApiServer::MakeServer() {
    std::unique_ptr<httplib::Server> server;
    const TlsIdentity* tls = tls_;
    if (tls != nullptr) {
        // The listener is built from the identity's certificate and key. If the library reports it
        // invalid, a runtime_error is thrown, which ends Listen when this happens during a
        // restart.
        auto secure = std::make_unique<httplib::SSLServer>(tls->certificate.get(), tls->key.get());
        if (!secure->is_valid()) throw std::runtime_error("cannot set up the HTTPS listener");
        server = std::move(secure);
    } else {
        server = std::make_unique<httplib::Server>();
    }
    // An answer goes out in several writes (head, then body); with Nagle's algorithm the later
    // ones wait for the client's delayed acknowledgement (some 40 ms) on a kept connection.
    server->set_tcp_nodelay(true);
    // A connection serves many requests, as a production service's does (the library's own
    // limit of 5 would close a client's kept connection every few operations), and waits for
    // the next one as long as --keep-alive says.
    server->set_keep_alive_max_count(1000);
    // The value of options_.keepAlive is passed to the library as it is.
    server->set_keep_alive_timeout(options_.keepAlive.count());
    // Enough workers that requests held by a delay fault do not starve the others.
    server->new_task_queue = [] { return new httplib::ThreadPool(64); };
    // Misbehave runs before route matching; when it returns Handled, no route handler runs for
    // that request.
    server->set_pre_routing_handler(
        [this](const Request& req, Response& res) { return Misbehave(req, res); });
    // An exception escaping any handler becomes a 500 Message carrying the exception's text. A
    // non-standard exception keeps the generic text.
    server->set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        std::string what = "error interno";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        SendMessage(res, 500, "Error interno del servicio: " + what);
    });
    if (options_.verbose) {
        server->set_logger([](const Request& req, const Response& res) {
            // The path only: query strings and bodies may carry codes and tokens.
            std::fprintf(stderr, "%s %s -> %d\n", req.method.c_str(), req.path.c_str(), res.status);
        });
    }
    // Registers every route on this new server, through routing_.
    Routes(*server);
    return server;
}

// BindLoopback returns the port it bound, and that port is what HostAndPort, the base address and
// a later rebind use. The base address is handed to the OIDC provider before Listen can serve
// anything.
int ApiServer::Bind() {
    host_ = BindAddress(options_.host);
    port_ = BindLoopback(*server_, host_, options_.port);
    // The scheme follows options_.tls, while the listener type follows whether tls_ was given.
    baseUrl_ = (options_.tls ? "https://" : "http://") + HostAndPort();
    oidc_.SetBaseUrl(baseUrl_);
    return port_;
}

std::string ApiServer::HostAndPort() const {
    return demo::HostAndPort(host_, port_);
}

// Blocks in listen_after_bind without holding the lock, so Stop and Restart can act meanwhile.
// When the listener returns and no restart is pending, or Stop was called, the result is returned.
// Otherwise the loop brings up a new server and listens again.
bool ApiServer::Listen() {
    for (;;) {
        httplib::Server* current = nullptr;
        {
            std::lock_guard lock(mutex_);
            current = server_.get();
        }
        const bool served = current->listen_after_bind();
        std::unique_lock lock(mutex_);
        if (stopping_ || !restartDown_) return served;
        // A restart: the listener and every connection are closed. Down for the asked time
        // (connections are refused), then a new listener on the same address and port, over
        // the same data, tokens and faults.
        const auto up = downSince_.value_or(std::chrono::steady_clock::now()) + *restartDown_;
        // Returns early only when Stop sets stopping_; waiting releases the lock.
        changed_.wait_until(lock, up, [this] { return stopping_; });
        if (stopping_) return true;
        std::unique_ptr<httplib::Server> next;
        try {
            next = MakeServer();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "zentrika-demo-service: cannot listen again: %s\n", e.what());
            return false;
        }
        // The port is this service's: another program that took it meanwhile is waited out.
        for (;;) {
            try {
                // Retries every 100 ms. Each wait releases the lock and ends the loop if Stop is
                // called.
                BindLoopback(*next, host_, port_);
                break;
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "zentrika-demo-service: %s, trying again\n", e.what());
                if (changed_.wait_for(lock, std::chrono::milliseconds(100),
                                      [this] { return stopping_; }))
                    return true;
            }
        }
        // Done under the lock together with the increment, so Restart sees the new server and the
        // changed count at once.
        server_ = std::move(next);
        restartDown_.reset();
        downSince_.reset();
        ++restarts_;
        changed_.notify_all();
    }
}

// Sets the flag under the lock, wakes Listen's waits and stops the current listener, so Listen
// returns rather than restarting.
void ApiServer::Stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
    server_->stop();
}

// Only one restart runs at a time: false when stopping or when one is already pending. Blocks
// until Listen has brought up a new listener (restarts_ changes), or until Stop. While it waits,
// it stops the current listener again every 20 ms, and the down time starts at the first of those
// stops.
bool ApiServer::Restart(std::chrono::milliseconds down) {
    std::unique_lock lock(mutex_);
    if (stopping_ || restartDown_) return false;
    const long before = restarts_;
    restartDown_ = down;
    // A stop that comes before the listener runs is lost (right after the previous restart):
    // repeated until the listener has gone down and come back.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return stopping_ || restarts_ != before; })) {
        if (!restartDown_) continue;
        if (!downSince_) downSince_ = std::chrono::steady_clock::now();
        server_->stop();
    }
    // True when the new listener came up, false when Stop intervened.
    return !stopping_;
}

httplib::Server::HandlerResponse ApiServer::Misbehave(const Request& req, Response& res) {
    using Handled = httplib::Server::HandlerResponse;
    // Every request is noted, including those a fault then drops.
    connections_.Note(req);
    // The fault is taken from the plan before the latency wait, so a delayed request still gets
    // the fault queued for it at arrival.
    std::optional<Fault> fault = faults_.Take(req.method, req.path);
    // Latency applies to each request, faulted or not. A false wait ends the request without an
    // answer.
    if (options_.latency.count() > 0 && !faults_.Wait(options_.latency)) {
        DropConnectionOf(req);
        return Handled::Handled;
    }
    // No fault: normal routing.
    if (!fault) return Handled::Unhandled;
    // Checked in order: delay, then drop, redirect, status. A fault with only a delay is routed
    // normally once the delay is over.
    if (fault->delay.count() > 0 && !faults_.Wait(fault->delay)) {
        // Shutting down: the held request ends without an answer.
        DropConnectionOf(req);
        return Handled::Handled;
    }
    // The connection is cut, and the request counts as handled so no route answers it.
    if (fault->drop) {
        DropConnectionOf(req);
        res.status = 500;
        return Handled::Handled;
    }
    // A redirect answers with the fault's status, a Location header and a Message body.
    if (fault->redirect) {
        res.set_header("Location", *fault->redirect);
        SendMessage(res, *fault->status, "Redirección simulada del servicio.");
        return Handled::Handled;
    }
    if (fault->status) {
        SendMessage(res, *fault->status,
                    "Fallo simulado del servicio (HTTP " + std::to_string(*fault->status) + ").");
        return Handled::Handled;
    }
    return Handled::Unhandled;
}

// routing_ points at the server being built, so the route groups below register on it.
void ApiServer::Routes(httplib::Server& server) {
    routing_ = &server;
    AuthRoutes();
    QueryRoutes();
    KeyRoutes();
    ExternalRoutes();
}

// Compares the first seven characters with "Bearer " regardless of case, and takes the rest as the
// token. A header of exactly "Bearer " has no token. If the token is unknown or names a missing
// user, the 401 and its WWW-Authenticate header are already set and null is returned, so callers
// just return.
const DemoUser* ApiServer::Authenticate(const Request& req, Response& res) const {
    const std::string header = req.get_header_value("Authorization");
    std::optional<std::string> userId;
    if (header.size() > 7 && EqualsIgnoreAsciiCase(header.substr(0, 7), "Bearer "))
        userId = tokens_.UserOfAccessToken(header.substr(7));
    const DemoUser* user = userId ? data_.FindUserById(*userId) : nullptr;
    if (user == nullptr) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"zentrika\", error=\"invalid_token\"");
        SendMessage(res, 401, "Token de acceso ausente, no válido o caducado.");
    }
    return user;
}

void ApiServer::AuthRoutes() {
    // The body is parsed without exceptions, so malformed JSON becomes a discarded value that
    // fails is_object and gets a 400. Whatever TextMember throws is also a 400. An absent member
    // yields none and ends in the 401 below.
    routing_->Post("/v1/auth/token", [this](const Request& req, Response& res) {
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::optional<std::string> login, password;
        try {
            if (!body.is_object()) throw std::invalid_argument("not an object");
            login = TextMember(body, "UserNameOrEmail");
            password = TextMember(body, "Password");
        } catch (const std::exception&) {
            return SendMessage(res, 400, "La solicitud de inicio de sesión no es válida.");
        }
        const DemoUser* user = login ? data_.FindUserByLogin(*login) : nullptr;
        // An unknown user and a wrong password get the same 401. The password bytes are compared
        // in constant time.
        if (user == nullptr || !password ||
            !crypto::ConstantTimeEquals(AsBytes(*password), AsBytes(user->password)))
            return SendMessage(res, 401, "Usuario o contraseña incorrectos.");
        // Each successful sign-in issues a new token pair for the user.
        SendJson(res, 200, AuthTokenJson(*user, tokens_.Issue(user->id)));
    });

    routing_->Post("/v1/auth/refresh", [this](const Request& req, Response& res) {
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::optional<std::string> refreshToken;
        try {
            if (!body.is_object()) throw std::invalid_argument("not an object");
            refreshToken = TextMember(body, "RefreshToken");
        } catch (const std::exception&) {
            return SendMessage(res, 400, "La solicitud de renovación no es válida.");
        }
        // Rotate gives the user id (first) and the newly issued tokens (second). An unknown
        // refresh token, or one whose user is gone, is a 401.
        auto rotated = refreshToken ? tokens_.Rotate(*refreshToken) : std::nullopt;
        const DemoUser* user = rotated ? data_.FindUserById(rotated->first) : nullptr;
        if (user == nullptr)
            return SendMessage(res, 401, "El token de renovación no es válido o ha caducado.");
        SendJson(res, 200, AuthTokenJson(*user, rotated->second));
    });

    // The user's own key material; binary parts go out as Base64.
    routing_->Get("/v1/auth/keys", [this](const Request& req, Response& res) {
        const DemoUser* user = Authenticate(req, res);
        if (user == nullptr) return;
        SendJson(res, 200,
                 ordered_json{
                     {"PublicKey", user->keys.publicKeyPem},
                     {"EncryptedPrivateKey", crypto::Base64Encode(user->keys.encryptedPrivateKey)},
                     {"Salt", crypto::Base64Encode(user->keys.salt)},
                     {"Iv", crypto::Base64Encode(user->keys.iv)}});
    });

    routing_->Get("/v1/auth/me", [this](const Request& req, Response& res) {
        const DemoUser* user = Authenticate(req, res);
        if (user == nullptr) return;
        SendJson(res, 200,
                 ordered_json{{"UserId", user->id},
                              {"UserName", user->userName},
                              {"Email", user->email},
                              {"Name", user->name},
                              {"Surname", user->surname},
                              {"Roles", user->roles}});
    });

    // Answers with a message naming the user's e-mail address; this handler does nothing else.
    routing_->Post(
        "/v1/auth/master-password/change/request", [this](const Request& req, Response& res) {
            const DemoUser* user = Authenticate(req, res);
            if (user == nullptr) return;
            SendMessage(res, 200,
                        "Se ha enviado a " + user->email +
                            " un correo con las instrucciones para cambiar la contraseña maestra.");
        });
}

void ApiServer::QueryRoutes() {
    // The company named by ?companyId=, when the user belongs to it; answers the error itself.
    auto companyOf = [this](const Request& req, Response& res,
                            const DemoUser& user) -> const DemoCompany* {
        // A missing or blank companyId is a 400. An unknown company and a company the user is not
        // in get the same 403.
        auto companyId = QueryValue(req, "companyId");
        if (!companyId || IsBlank(*companyId)) {
            SendMessage(res, 400, "El parámetro companyId es obligatorio.");
            return nullptr;
        }
        const DemoCompany* company = data_.FindCompany(*companyId);
        if (company == nullptr || user.MembershipOf(company->id) == nullptr) {
            SendMessage(res, 403, "No tiene acceso a la compañía indicada.");
            return nullptr;
        }
        return company;
    };

    // Companies in data order, limited to those the user is a member of.
    routing_->Get("/v1/companies", [this](const Request& req, Response& res) {
        const DemoUser* user = Authenticate(req, res);
        if (user == nullptr) return;
        ordered_json list = ordered_json::array();
        for (const auto& company : data_.companies)
            if (user->MembershipOf(company.id))
                list.push_back({{"Id", company.id}, {"Name", company.name}});
        SendJson(res, 200, list);
    });

    routing_->Get(
        "/v1/company-certificates/groups", [this, companyOf](const Request& req, Response& res) {
            const DemoUser* user = Authenticate(req, res);
            if (user == nullptr) return;
            const DemoCompany* company = companyOf(req, res, *user);
            if (company == nullptr) return;
            ordered_json list = ordered_json::array();
            for (const auto& group : data_.groups)
                if (group.companyId == company->id)
                    list.push_back(
                        {{"Id", group.id}, {"Name", group.name}, {"CompanyId", group.companyId}});
            SendJson(res, 200, list);
        });

    // certificateGroupId is optional; a blank value lists all of the company's certificates. A
    // certificate whose group is not found gets an empty group name.
    routing_->Get("/v1/company-certificates", [this, companyOf](const Request& req, Response& res) {
        const DemoUser* user = Authenticate(req, res);
        if (user == nullptr) return;
        const DemoCompany* company = companyOf(req, res, *user);
        if (company == nullptr) return;
        auto groupId = QueryValue(req, "certificateGroupId");
        const bool filtered = groupId && !IsBlank(*groupId);
        ordered_json list = ordered_json::array();
        for (const auto& cert : data_.certificates) {
            if (cert.owner != CertificateOwner::Company || cert.companyId != company->id) continue;
            if (filtered && cert.certificateGroupId != *groupId) continue;
            const DemoGroup* group = data_.FindGroup(cert.certificateGroupId);
            ordered_json item = BaseCertificateJson(cert);
            item["CertificateGroupId"] = cert.certificateGroupId;
            item["CertificateGroupName"] = group ? group->name : "";
            list.push_back(std::move(item));
        }
        SendJson(res, 200, list);
    });

    // Lists only the caller's own certificates in the company. The membership looked up for
    // CompanyUserId exists because companyOf already checked it.
    routing_->Get("/v1/company-user-certificates",
                  [this, companyOf](const Request& req, Response& res) {
                      const DemoUser* user = Authenticate(req, res);
                      if (user == nullptr) return;
                      const DemoCompany* company = companyOf(req, res, *user);
                      if (company == nullptr) return;
                      ordered_json list = ordered_json::array();
                      for (const auto& cert : data_.certificates) {
                          if (cert.owner != CertificateOwner::CompanyUser ||
                              cert.companyId != company->id || cert.userId != user->id)
                              continue;
                          ordered_json item = BaseCertificateJson(cert);
                          item["CompanyUserId"] = user->MembershipOf(company->id)->companyUserId;
                          item["UserId"] = user->id;
                          item["UserName"] = user->userName;
                          item["Name"] = user->name;
                          item["Surname"] = user->surname;
                          list.push_back(std::move(item));
                      }
                      SendJson(res, 200, list);
                  });
}

void ApiServer::KeyRoutes() {
    // A certificate the user may use: a company certificate of one of the user's companies,
    // or the user's own certificate. Others are answered as unknown.
    auto visible = [this](const Request& req, const DemoUser& user,
                          CertificateOwner owner) -> const DemoCertificate* {
        // "/v1/<collection>/<id>/<part>" has five segments with the id at index 3. An id holding
        // an escaped "/" stays one segment, while a raw "/" in it makes the count fail. An
        // invisible certificate is treated as unknown, giving the 404 below.
        auto id = PathId(req, 5, 3);
        const DemoCertificate* cert = id ? data_.FindCertificate(owner, *id) : nullptr;
        if (cert == nullptr || user.MembershipOf(cert->companyId) == nullptr) return nullptr;
        if (owner == CertificateOwner::CompanyUser && cert->userId != user.id) return nullptr;
        return cert;
    };

    // Registers public-part and key routes for both collections. The route pattern accepts any id
    // text; the id actually used comes from PathId.
    for (const auto& route :
         {std::pair{std::string("/v1/company-certificates"), CertificateOwner::Company},
          std::pair{std::string("/v1/company-user-certificates"), CertificateOwner::CompanyUser}}) {
        const std::string& collection = route.first;
        const CertificateOwner owner = route.second;
        routing_->Get(collection + "/(.+)/public-part",
                      [this, visible, owner](const Request& req, Response& res) {
                          const DemoUser* user = Authenticate(req, res);
                          if (user == nullptr) return;
                          const DemoCertificate* cert = visible(req, *user, owner);
                          if (cert == nullptr)
                              return SendMessage(res, 404, "Certificado no encontrado.");
                          res.status = 200;
                          // The public part goes out as plain text, not JSON.
                          res.set_content(cert->publicPart, "text/plain; charset=utf-8");
                      });
        routing_->Get(collection + "/(.+)/key", [this, visible, owner](const Request& req,
                                                                       Response& res) {
            const DemoUser* user = Authenticate(req, res);
            if (user == nullptr) return;
            const DemoCertificate* cert = visible(req, *user, owner);
            if (cert == nullptr) return SendMessage(res, 404, "Certificado no encontrado.");
            SendJson(
                res, 200,
                ordered_json{
                    {"EncryptedPrivateKey", crypto::Base64Encode(cert->key.encryptedPrivateKey)},
                    {"RsaEncryptedKey", crypto::Base64Encode(cert->key.rsaEncryptedKey)},
                    {"Iv", crypto::Base64Encode(cert->key.iv)}});
        });
    }

    routing_->Get("/v1/auth/company-keys/(.+)", [this](const Request& req, Response& res) {
        const DemoUser* user = Authenticate(req, res);
        if (user == nullptr) return;
        // "/v1/auth/company-keys/<id>" splits into "", "v1", "auth", "company-keys", "<id>": five
        // segments with the id at index 4. Anything else, or a company the user is not in, is a
        // 403.
        auto companyId = PathId(req, 5, 4);
        const DemoMembership* membership = companyId ? user->MembershipOf(*companyId) : nullptr;
        if (membership == nullptr)
            return SendMessage(res, 403, "No tiene acceso a la compañía indicada.");
        const WrappedCompanyKeys& keys = membership->companyKeys;
        SendJson(
            res, 200,
            ordered_json{{"PublicKey", keys.publicKeyPem},
                         {"EncryptedPrivateKey", crypto::Base64Encode(keys.encryptedPrivateKey)},
                         {"EncryptedAesKey", crypto::Base64Encode(keys.encryptedAesKey)},
                         {"IV", crypto::Base64Encode(keys.iv)}});
    });
}

void ApiServer::ExternalRoutes() {
    // No Authenticate here: the provider configuration is read before any sign-in. An unknown
    // company and a company without a provider both get a 404.
    routing_->Get("/v1/auth/token/external/config", [this](const Request& req, Response& res) {
        auto companyId = QueryValue(req, "companyId");
        if (!companyId || IsBlank(*companyId))
            return SendMessage(res, 400, "El parámetro companyId es obligatorio.");
        const DemoCompany* company = data_.FindCompany(*companyId);
        if (company == nullptr) return SendMessage(res, 404, "La compañía no existe.");
        if (!company->externalProvider)
            return SendMessage(
                res, 404, "La compañía no tiene configurado un proveedor de identidad externo.");
        SendJson(res, 200,
                 ordered_json{{"Authority", oidc_.Authority(*company)},
                              {"ClientId", company->externalProvider->clientId},
                              {"Scope", company->externalProvider->scope}});
    });

    // Blank or missing fields are a 400. A token that fails verification is a 401 carrying
    // VerifyIdToken's reason. A verified user gets a token pair just as with a password.
    routing_->Post("/v1/auth/token/external", [this](const Request& req, Response& res) {
        nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        std::optional<std::string> companyId, idToken;
        try {
            if (!body.is_object()) throw std::invalid_argument("not an object");
            companyId = TextMember(body, "CompanyId");
            idToken = TextMember(body, "IdToken");
        } catch (const std::exception&) {
            return SendMessage(res, 400, "La solicitud de canje no es válida.");
        }
        if (!companyId || !idToken || IsBlank(*companyId) || IsBlank(*idToken))
            return SendMessage(res, 400, "CompanyId e IdToken son obligatorios.");
        const DemoCompany* company = data_.FindCompany(*companyId);
        if (company == nullptr || !company->externalProvider)
            return SendMessage(
                res, 400, "La compañía no tiene configurado un proveedor de identidad externo.");
        OidcProvider::Verification verified = oidc_.VerifyIdToken(*company, *idToken);
        if (verified.user == nullptr)
            return SendMessage(res, 401,
                               "El token de identidad no es válido: " + verified.reason + ".");
        SendJson(res, 200, AuthTokenJson(*verified.user, tokens_.Issue(verified.user->id)));
    });

    // The identity providers of the companies that have one, under /oidc/<company id>.
    auto provider = [this](const Request& req, Response& res) -> const DemoCompany* {
        // In "/oidc/<id>/..." the company id is segment 2, after the empty segment and "oidc". A
        // miss is answered with an OAuth-style error object rather than a Message.
        auto segments = RawSegments(req);
        const DemoCompany* company =
            segments && segments->size() > 2 ? data_.FindCompany((*segments)[2]) : nullptr;
        if (company == nullptr || !company->externalProvider) {
            SendJson(res, 404,
                     ordered_json{{"error", "invalid_request"},
                                  {"error_description", "Unknown identity provider."}});
            return nullptr;
        }
        return company;
    };

    routing_->Get("/oidc/([^/]+)/.well-known/openid-configuration",
                  [this, provider](const Request& req, Response& res) {
                      if (const DemoCompany* company = provider(req, res))
                          SendJson(res, 200, oidc_.Discovery(*company));
                  });

    routing_->Get("/oidc/([^/]+)/jwks", [this, provider](const Request& req, Response& res) {
        if (provider(req, res) != nullptr) SendJson(res, 200, oidc_.Jwks());
    });

    routing_->Get("/oidc/([^/]+)/authorize", [this, provider](const Request& req, Response& res) {
        const DemoCompany* company = provider(req, res);
        if (company == nullptr) return;
        // Status 302 carries Location; any other status carries the HTML error page. Either way
        // the answer is marked no-store.
        OidcProvider::AuthorizationAnswer answer = oidc_.Authorize(*company, req.params);
        res.status = answer.status;
        if (answer.status == 302)
            res.set_header("Location", answer.location);
        else
            res.set_content(answer.errorPage, "text/html; charset=utf-8");
        res.set_header("Cache-Control", "no-store");
    });

    routing_->Post("/oidc/([^/]+)/token", [this, provider](const Request& req, Response& res) {
        const DemoCompany* company = provider(req, res);
        if (company == nullptr) return;
        // The form body only; query parameters are not part of a token request.
        httplib::Params form;
        // Only the request body is parsed into the form, so parameters in the query string are
        // ignored.
        httplib::detail::parse_query_text(req.body, form);
        OidcProvider::TokenAnswer answer = oidc_.ExchangeCode(*company, form);
        res.set_header("Cache-Control", "no-store");
        // Status and body come from ExchangeCode as they are.
        SendJson(res, answer.status, answer.body);
    });
}

}  // namespace zentrika::demo
