#include "agent/ui/ErrorText.h"

#include <QUnhandledException>

#include "platform/Error.h"

namespace zentrika::ui {

std::string ErrorText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e.message();
    } catch (const QUnhandledException& e) {
        if (e.exception()) return ErrorText(e.exception());
        return "Error inesperado.";
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Error inesperado.";
    }
}

}  // namespace zentrika::ui
