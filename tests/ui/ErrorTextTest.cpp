// What a window says when the service cannot be reached: each kind of transport failure, met
// for real (a closed port, an unknown name, a silent port, an untrusted certificate, an answer
// beyond the size limit), becomes one Spanish sentence naming the service's address and what to
// check, followed by the technical detail; the service's own texts pass as they are.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "agent/api/HttpClient.h"
#include "agent/ui/ErrorText.h"
#include "platform/Error.h"
#include "tests/support/SilentPort.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::ui {
namespace {

using agent::HttpClient;
using agent::HttpClientOptions;

// A loopback port that nothing listens on: bound, then closed.
int ClosedPort() {
    // Binds to port zero so the kernel picks a free loopback port, reads that port back and closes
    // the socket without ever listening, so a later connect to it is normally refused; another
    // process could still take the port in between.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    ::close(fd);
    // The kernel reports the port in network byte order; ntohs turns it into the number written
    // into the URL.
    return ntohs(address.sin_port);
}

// The failure of one request, as the window receives it.
std::exception_ptr FailureOf(const std::function<void()>& request) {
    // Runs the request and hands back whatever it threw, of any type; a request that returns
    // normally counts as a test failure and yields a null pointer, which the caller's ASSERT_TRUE
    // then stops on.
    try {
        request();
    } catch (...) {
        return std::current_exception();
    }
    ADD_FAILURE() << "the request did not fail";
    return {};
}

TEST(ErrorTextTest, EachTransportFailureIsOneSpanishSentenceThenTheDetail) {
    test::SilentPort silent;
    test::SimulatorOptions tls;
    tls.tls = true;
    // One TLS simulator serves two cases: with default options its certificate's authority is not
    // trusted, so the handshake fails verification, while the size case passes the simulator's CA
    // file so the connection succeeds and only the body limit fails.
    const auto simulator = test::SimulatorProcess::Start(tls);
    const std::string closed = "http://127.0.0.1:" + std::to_string(ClosedPort());
    const std::string secure = simulator->BaseUrl();

    struct Case {
        const char* name;
        TransportFailure failure;
        std::string origin;
        std::function<void()> request;
        std::string sentence;
    };
    const Case cases[] = {
        {"closed port", TransportFailure::ConnectionRefused, closed,
         [&] {
             HttpClient(HttpClientOptions{}).Get(closed + "/v1/company-certificates?companyId=c1");
         },
         "No se pudo conectar con el servicio de certificados en " + closed +
             ": compruebe que el servicio esté en funcionamiento y que la dirección configurada "
             "sea correcta."},
        {"unknown name", TransportFailure::NameNotResolved, "http://servicio.invalid",
         [] { HttpClient(HttpClientOptions{}).Get("http://servicio.invalid/v1/companies"); },
         "No se encontró el servidor del servicio de certificados en http://servicio.invalid: "
         "compruebe la dirección configurada y la conexión a la red."},
        {"silent port", TransportFailure::TimedOut, silent.BaseUrl(),
         [&] {
             HttpClientOptions options;
             // A 300 ms timeout keeps the silent-port case short; the failure it must produce is
             // TimedOut.
             options.timeout = std::chrono::milliseconds(300);
             HttpClient(options).Get(silent.BaseUrl() + "/v1/companies");
         },
         "El servicio de certificados en " + silent.BaseUrl() +
             " no respondió a tiempo: compruebe la conexión a la red y vuelva a intentarlo."},
        {"untrusted certificate", TransportFailure::CertificateNotVerified, secure,
         [&] { HttpClient(HttpClientOptions{}).Get(secure + "/v1/companies"); },
         "No se pudo verificar el certificado del servicio de certificados en " + secure +
             ", por lo que no se le envió nada: compruebe que su autoridad de certificación sea "
             "de confianza en el sistema o esté indicada en la opción ExtraTrustedCaFile."},
        {"answer beyond the limit", TransportFailure::BodyTooLarge, secure,
         [&] {
             HttpClientOptions options;
             options.caBundlePath = simulator->CaFile().string();
             // A one-byte limit makes any answer body from the token endpoint too large, whatever
             // the credentials.
             options.maxBodyBytes = 1;
             HttpClient(options).Post(secure + "/v1/auth/token",
                                      R"({"UserName":"nadie","Password":"x"})", "application/json");
         },
         "La respuesta del servicio de certificados en " + secure +
             " supera el tamaño permitido: compruebe que la dirección configurada sea la del "
             "servicio de certificados."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::exception_ptr failure = FailureOf(c.request);
        ASSERT_TRUE(failure);
        std::string detail;
        // Rethrows to read the failure's kind and its message, which is the technical detail
        // appended after the sentence; a failure that is not an Error leaves detail empty, and the
        // ASSERT_FALSE below stops the case.
        try {
            std::rethrow_exception(failure);
        } catch (const Error& e) {
            EXPECT_EQ(e.transportFailure(), c.failure);
            detail = e.message();
        }
        ASSERT_FALSE(detail.empty());
        // For the closed-port case this expects the refused-connection sentence with the closed
        // URL, then a space, "Detalle técnico: " and the message.
        EXPECT_EQ(ErrorText(failure), c.sentence + " Detalle técnico: " + detail);
    }
}

TEST(ErrorTextTest, OtherFailuresKeepTheirOwnText) {
    const struct {
        std::exception_ptr failure;
        std::string text;
    } cases[] = {
        {std::make_exception_ptr(Error::HttpStatus("Usuario o contraseña incorrectos.", 401)),
         "Usuario o contraseña incorrectos."},
        {std::make_exception_ptr(Error::InvalidState("Debe ingresar la contraseña.")),
         "Debe ingresar la contraseña."},
        {std::make_exception_ptr(Error::Timeout("Tiempo de espera agotado.")),
         "Tiempo de espera agotado."},
        {std::make_exception_ptr(42), "Error inesperado."},
    };
    // Errors without a transport failure keep their message unchanged, whatever their kind; a
    // thrown int, which is not an Error, becomes the generic "Error inesperado.".
    for (const auto& c : cases) EXPECT_EQ(ErrorText(c.failure), c.text);
}

}  // namespace
}  // namespace zentrika::ui
