#include "agent/ui/AppIcon.h"

// The resources live in a static library: register them once before first use.
static void InitResources() {
    Q_INIT_RESOURCE(resources);
}

namespace zentrika::ui {

QIcon AppIcon() {
    static const bool registered = (InitResources(), true);
    (void)registered;
    return QIcon(QStringLiteral(":/zentrika/zentrika.xpm"));
}

}  // namespace zentrika::ui
