/*
 * Turns failures into the Spanish text a window shows. ErrorText rethrows the stored exception to
 * dispatch on its type; a zentrika::Error that carries a transport failure gets its sentence from
 * TransportFailureText, built around Origin of the failed address, with the error's own message
 * appended as detail. Wrapped exceptions are unwrapped recursively, and anything unrecognised ends
 * in one generic sentence.
 */
#include "agent/ui/ErrorText.h"

#include <QUnhandledException>

namespace zentrika::ui {
namespace {

// "https://host:port" of a request's address: where the service is, without the path and the
// query of the one request that failed.
std::string Origin(std::string_view url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url);
    // With no '/', '?' or '#' after the host, end is npos and substr keeps the whole address.
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return std::string(url.substr(0, end));
}

}  // namespace

std::string TransportFailureText(TransportFailure failure, std::string_view url) {
    const std::string at = Origin(url);
    switch (failure) {
        // ErrorText checks for None before calling, so it never receives this empty text.
        case TransportFailure::None:
            return {};
        case TransportFailure::ConnectionRefused:
            return "No se pudo conectar con el servicio de certificados en " + at +
                   ": compruebe que el servicio esté en funcionamiento y que la dirección "
                   "configurada sea correcta.";
        case TransportFailure::NameNotResolved:
            return "No se encontró el servidor del servicio de certificados en " + at +
                   ": compruebe la dirección configurada y la conexión a la red.";
        case TransportFailure::TimedOut:
            return "El servicio de certificados en " + at +
                   " no respondió a tiempo: compruebe la conexión a la red y vuelva a intentarlo.";
        case TransportFailure::CertificateNotVerified:
            return "No se pudo verificar el certificado del servicio de certificados en " + at +
                   ", por lo que no se le envió nada: compruebe que su autoridad de "
                   "certificación sea de confianza en el sistema o esté indicada en la opción "
                   "ExtraTrustedCaFile.";
        case TransportFailure::BodyTooLarge:
            return "La respuesta del servicio de certificados en " + at +
                   " supera el tamaño permitido: compruebe que la dirección configurada sea la "
                   "del servicio de certificados.";
        // Other, and any value not listed, falls through to the generic sentence after the switch.
        case TransportFailure::Other:
            break;
    }
    return "No se pudo completar la comunicación con el servicio de certificados en " + at +
           ": compruebe la conexión a la red y vuelva a intentarlo.";
}

std::string ErrorText(const std::exception_ptr& error) {
    try {
        // Rethrowing is the only way to inspect the type an exception_ptr holds; catch clauses are
        // tried in order, so a zentrika::Error is handled by its own clause first.
        std::rethrow_exception(error);
    } catch (const Error& e) {
        if (e.transportFailure() != TransportFailure::None) {
            return TransportFailureText(e.transportFailure(), e.transportUrl()) +
                   " Detalle técnico: " + e.message();
        }
        return e.message();
    } catch (const QUnhandledException& e) {
        // QUnhandledException wraps an exception thrown inside a Qt future; the inner one is
        // translated recursively, and an empty wrapper gets the generic text.
        if (e.exception()) return ErrorText(e.exception());
        return "Error inesperado.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Error inesperado.";
    }
}

}  // namespace zentrika::ui
