// What a screen reader hears, asked where a screen reader asks: the real zentrika-client runs on
// the test display with a private session bus and accessibility bus (at-spi2-core), and a small
// AT-SPI client (atspi_probe.py, pyatspi) reads its windows and acts on them as a screen
// reader's user does. The test walks every window a user meets: the main window, sign-in,
// master password, certificate selection and loaded certificates.
//
// In every window: each focusable control has a proper role and a name, and no button is
// unnamed. Each selector is labelled by its label, lists its entries and shows its current
// entry as the selected one; choosing an entry over the bus changes what the list shows.

#include <gtest/gtest.h>

#include <QString>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/SimulatorSuite.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;
using nlohmann::json;
using zentrika::test::e2e::ChildProcess;
using zentrika::test::e2e::Environment;
using zentrika::test::SaveScreenshot;

constexpr auto kProcessWait = std::chrono::seconds(120);

// AT-SPI roles a focusable control may have: something a screen reader can tell the user how
// to use.
const std::set<std::string> kControlRoles = {
    "push button", "check box",   "radio button", "text",        "password text",
    "combo box",   "list",        "list item",    "table",       "table cell",
    "spin button", "slider",      "page tab",     "menu item",   "link",
    "table column header", "table row header",
    "label",  // a text the user may select and read (a message's text)
};

// A private session bus and, on it, the accessibility bus launcher: what a desktop session
// gives its programs. Both processes are this test's own and end with it.
class AccessibilityBus {
public:
    explicit AccessibilityBus(const std::filesystem::path& folder) {
        daemon_ = ChildProcess::Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                       "--address=unix:path=" + (folder / "session-bus").string(),
                                       "--print-address=1"});
        const auto address = daemon_->WaitForLine("unix:", kProcessWait);
        EXPECT_TRUE(address) << daemon_->Stderr();
        if (address) address_ = *address;
        launcher_ = ChildProcess::Start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        // Ready once it owns its name on the session bus.
        EXPECT_TRUE(QTest::qWaitFor([&] { return Owned("org.a11y.Bus"); }, kWaitMs))
            << launcher_->Stderr();
    }
    ~AccessibilityBus() {
        for (auto* process : {launcher_.get(), daemon_.get()}) {
            if (process == nullptr || !process->Running()) continue;
            process->Signal(SIGTERM);
            process->Wait(kProcessWait);
        }
    }

    const std::string& Address() const { return address_; }

private:
    bool Owned(const std::string& name) const {
        const auto answer = zentrika::test::e2e::RunToExit(
            {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
            {{"DBUS_SESSION_BUS_ADDRESS", address_}});
        return answer.out.find("boolean true") != std::string::npos;
    }

    std::unique_ptr<ChildProcess> daemon_;
    std::unique_ptr<ChildProcess> launcher_;
    std::string address_;
};

// Every node below `node`, depth first.
void Walk(const json& node, const std::function<void(const json&)>& visit) {
    visit(node);
    for (const json& child : node["children"]) Walk(child, visit);
}

bool Has(const json& node, const char* state) {
    const auto& states = node["states"];
    return std::find(states.begin(), states.end(), state) != states.end();
}

std::string Describe(const json& node) {
    return node["role"].get<std::string>() + " \"" + node["name"].get<std::string>() + "\"";
}

// The first node the predicate accepts; null when none does.
const json* Find(const json& root, const std::function<bool(const json&)>& accept) {
    const json* found = nullptr;
    Walk(root, [&](const json& node) {
        if (found == nullptr && accept(node)) found = &node;
    });
    return found;
}

const json* FindNamed(const json& root, const std::string& role, const std::string& name) {
    return Find(root, [&](const json& n) { return n["role"] == role && n["name"] == name; });
}

std::vector<std::string> ChildNames(const json& node) {
    std::vector<std::string> names;
    for (const json& child : node["children"]) names.push_back(child["name"]);
    return names;
}

class AccessibilityBusTest : public SimulatorSuite {
protected:
    void SetUp() override {
        work = zentrika::test::MakeTempFolder("atspi");
        bus = std::make_unique<AccessibilityBus>(work);
        ASSERT_FALSE(bus->Address().empty());
        const auto data = work / "data";
        std::filesystem::create_directories(data / "Zentrika");
        std::ofstream(data / "Zentrika" / "clientsettings.json")
            << R"({"DefaultApiBaseUrl": ")" << simulator->BaseUrl() << R"(", "RegisterInBrowsers": false})";
        environment = {{"XDG_DATA_HOME", data.string()},
                       {"LOCALAPPDATA", data.string()},
                       {"DBUS_SESSION_BUS_ADDRESS", bus->Address()},
                       {"QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1"}};
    }
    void TearDown() override {
        if (client && client->Running()) {
            client->Signal(SIGTERM);
            EXPECT_EQ(client->Wait(kProcessWait), 0) << client->Stderr();
        }
        client.reset();
        bus.reset();
    }

    // Runs the probe; its standard output, or empty with a test failure.
    std::string Probe(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ZENTRIKA_SYSTEM_PYTHON, ZENTRIKA_ATSPI_PROBE, args.front(),
                                         std::to_string(client->Pid())};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        const auto run = zentrika::test::e2e::RunToExit(
            argv, {{"DBUS_SESSION_BUS_ADDRESS", bus->Address()}}, kProcessWait);
        EXPECT_EQ(run.exitCode, 0) << args.front() << ": " << run.err;
        return run.exitCode == 0 ? run.out : std::string();
    }

    // The client's showing window of this role and name; null when it is not there.
    json ReadWindow(const std::string& role, const std::string& name) {
        const std::string text = Probe({"tree"});
        if (text.empty()) return nullptr;
        for (const json& candidate : json::parse(text))
            if (candidate["role"] == role && candidate["name"] == name) return candidate;
        return nullptr;
    }

    // Waits until the window shows and its tree satisfies `ready`; answers the last tree read.
    json WaitUntil(const std::string& role, const std::string& name,
                   const std::function<bool(const json&)>& ready = {}) {
        json window;
        const bool done = QTest::qWaitFor(
            [&] {
                window = ReadWindow(role, name);
                return !window.is_null() && (!ready || ready(window));
            },
            kWaitMs);
        EXPECT_TRUE(done) << role << " \"" << name << "\" " << window.dump(1);
        return window;
    }

    std::filesystem::path work;
    std::unique_ptr<AccessibilityBus> bus;
    Environment environment;
    std::unique_ptr<ChildProcess> client;
};

// A control a window must offer, as a screen reader finds it.
struct Control {
    const char* role;
    const char* name;
};

// Every focusable, showing control has a proper role and a name; no button is unnamed, shown
// or not (a search box's clear button shows only while there is text); and the window offers
// each of `expected`.
void ExpectNamedControls(const json& window, const std::vector<Control>& expected) {
    SCOPED_TRACE(Describe(window));
    for (const Control& control : expected) {
        EXPECT_NE(FindNamed(window, control.role, control.name), nullptr)
            << "no " << control.role << " \"" << control.name << "\"";
    }
    EXPECT_FALSE(window["name"].get<std::string>().empty());
    int focusable = 0;
    Walk(window, [&](const json& node) {
        if (node["role"] == "push button") {
            EXPECT_FALSE(node["name"].get<std::string>().empty()) << "unnamed button";
        }
        if (!Has(node, "focusable") || !Has(node, "showing")) return;
        ++focusable;
        EXPECT_FALSE(node["name"].get<std::string>().empty()) << Describe(node);
        EXPECT_TRUE(kControlRoles.count(node["role"])) << Describe(node);
    });
    EXPECT_GT(focusable, 0);
}

// The selector labelled `label`: announced with its label, its entries are its list's items and
// its current entry (its name) is the one selected item.
struct Selector {
    std::string current;
    std::vector<std::string> entries;
};
const json* SelectorBox(const json& window, const std::string& label) {
    return Find(window, [&](const json& n) {
        if (n["role"] != "combo box") return false;
        const auto& by = n["labelledBy"];
        return std::find(by.begin(), by.end(), label) != by.end();
    });
}
// Its current entry as announced (the box's name); empty when there is no such box.
std::string CurrentEntry(const json& window, const std::string& label) {
    const json* box = SelectorBox(window, label);
    return box != nullptr ? (*box)["name"].get<std::string>() : std::string();
}
Selector ReadSelector(const json& window, const std::string& label) {
    SCOPED_TRACE(label);
    const json* box = SelectorBox(window, label);
    EXPECT_NE(box, nullptr) << "no selector labelled " << label;
    if (box == nullptr) return {};
    const json* list = Find(*box, [](const json& n) { return n["role"] == "list"; });
    EXPECT_NE(list, nullptr) << "the selector lists no entries";
    if (list == nullptr) return {};
    Selector selector{(*box)["name"], ChildNames(*list)};
    std::vector<std::string> selected;
    for (const json& item : (*list)["children"])
        if (Has(item, "selected")) selected.push_back(item["name"]);
    EXPECT_EQ(selected, std::vector<std::string>{selector.current});
    EXPECT_FALSE(selector.entries.empty());
    return selector;
}

// The items of the list named `listName`; none when there is no such list.
std::vector<std::string> ListItems(const json& window, const std::string& listName) {
    const json* list = FindNamed(window, "list", listName);
    return list != nullptr ? ChildNames(*list) : std::vector<std::string>{};
}

std::string CompanyName(const json& description, const std::string& id) {
    for (const json& company : description["Companies"])
        if (company["Id"] == id) return company["Name"];
    return id;
}

TEST_F(AccessibilityBusTest, EveryWindowAUserMeetsIsNamedAndItsSelectorsCanBeReadAndChosen) {
    client = ChildProcess::Start({ZENTRIKA_CLIENT_PATH}, environment);
    ASSERT_TRUE(client->WaitForLine("zentrika-client ", kProcessWait)) << client->Stderr();

    // The main window, signed out.
    json main = WaitUntil("frame", "Zentrika Client", [](const json& w) {
        return FindNamed(w, "push button", "Iniciar sesión") != nullptr;
    });
    ExpectNamedControls(main, {{"push button", "Iniciar sesión"},
                               {"push button", "Cargar certificados"},
                               {"push button", "Ver certificados cargados"}});
    SaveScreenshot("atspi_main_signed_out");

    // Sign-in.
    ASSERT_TRUE(client->Running());
    Probe({"press", "Iniciar sesión"});
    const json login = WaitUntil("dialog", "Iniciar sesión");
    ExpectNamedControls(login, {{"text", "Usuario o correo"},
                                {"password text", "Contraseña"},
                                {"check box", "Iniciar sesión con el proveedor de identidad de la compañía"},
                                {"check box", "Recordar la sesión"},
                                {"push button", "Iniciar sesión"},
                                {"push button", "Cancelar"}});
    SaveScreenshot("atspi_sign_in");
    Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(ana["UserName"])});
    Xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(ana["Password"])});
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    main = WaitUntil("frame", "Zentrika Client", [](const json& w) {
        return FindNamed(w, "push button", "Cerrar sesión") != nullptr;
    });

    // Master password.
    Probe({"press", "Cargar certificados"});
    const json master = WaitUntil("dialog", "Contraseña maestra");
    ExpectNamedControls(master, {{"password text", "Contraseña maestra"},
                                 {"check box", "Recordar la contraseña maestra"},
                                 {"push button", "Solicitar cambio de contraseña maestra"},
                                 {"push button", "Aceptar"},
                                 {"push button", "Cancelar"}});
    SaveScreenshot("atspi_master_password");
    Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(ana["MasterPassword"])});
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});

    // Certificate selection: the companies are read, then a company's certificates.
    json selection = WaitUntil("dialog", "Zentrika Client", [](const json& w) {
        return !ListItems(w, "Certificados disponibles").empty();
    });
    ExpectNamedControls(selection, {{"text", "Buscar certificados"},
                                    {"push button", "Borrar búsqueda"},
                                    {"list", "Certificados disponibles"},
                                    {"list", "Certificados seleccionados"},
                                    {"push button", "Seleccionar todos"},
                                    {"push button", "Agregar"},
                                    {"push button", "Quitar"},
                                    {"push button", "Cargar"},
                                    {"push button", "Cancelar"}});
    std::vector<std::string> companies;
    for (const json& membership : ana["Companies"])
        companies.push_back(CompanyName(simulator->description(), membership["CompanyId"]));
    std::sort(companies.begin(), companies.end());
    const Selector company = ReadSelector(selection, "Compañía");
    EXPECT_EQ(company.entries, companies);
    EXPECT_EQ(company.current, companies.front());
    const Selector group = ReadSelector(selection, "Grupo");
    ASSERT_GE(group.entries.size(), 2u);
    EXPECT_EQ(group.entries[0], "Todos");
    EXPECT_EQ(group.entries[1], "Mis certificados");
    EXPECT_EQ(group.current, "Todos");
    SaveScreenshot("atspi_selection");

    // Choosing over the bus: the user's own certificates, then the other company's.
    const std::vector<std::string> all = ListItems(selection, "Certificados disponibles");
    Probe({"choose", "Grupo", "Mis certificados"});
    selection = WaitUntil("dialog", "Zentrika Client", [&](const json& w) {
        return ListItems(w, "Certificados disponibles") != all;
    });
    EXPECT_EQ(ReadSelector(selection, "Grupo").current, "Mis certificados");
    EXPECT_EQ(ReadSelector(selection, "Compañía").current, companies.front());
    for (const std::string& item : ListItems(selection, "Certificados disponibles"))
        EXPECT_NE(item.find("[Usuario]"), std::string::npos) << item;
    ASSERT_GE(companies.size(), 2u);
    const std::vector<std::string> mine = ListItems(selection, "Certificados disponibles");
    Probe({"choose", "Compañía", companies[1]});
    selection = WaitUntil("dialog", "Zentrika Client", [&](const json& w) {
        return CurrentEntry(w, "Compañía") == companies[1] && CurrentEntry(w, "Grupo") == "Todos" &&
               !ListItems(w, "Certificados disponibles").empty() &&
               ListItems(w, "Certificados disponibles") != mine;
    });
    EXPECT_EQ(ReadSelector(selection, "Compañía").current, companies[1]);
    SaveScreenshot("atspi_selection_other_company");

    // One certificate chosen and loaded, all over the bus.
    const std::string first = ListItems(selection, "Certificados disponibles").front();
    Probe({"select", "Certificados disponibles", first});
    Probe({"press", "Agregar"});
    WaitUntil("dialog", "Zentrika Client", [&](const json& w) {
        return ListItems(w, "Certificados seleccionados") == std::vector<std::string>{first};
    });
    Probe({"press", "Cargar"});
    main = WaitUntil("frame", "Zentrika Client", [](const json& w) {
        return FindNamed(w, "label", "Certificados cargados: 1") != nullptr;
    });
    ExpectNamedControls(main, {{"push button", "Cargar certificados"},
                               {"push button", "Ver certificados cargados"},
                               {"push button", "Cerrar sesión"}});
    SaveScreenshot("atspi_main_loaded");

    // Loaded certificates.
    Probe({"press", "Ver certificados cargados"});
    const json loaded = WaitUntil("dialog", "Certificados cargados", [](const json& w) {
        return !ListItems(w, "Certificados cargados").empty();
    });
    ExpectNamedControls(loaded, {{"text", "Buscar certificados"},
                                 {"push button", "Borrar búsqueda"},
                                 {"list", "Certificados cargados"},
                                 {"push button", "Seleccionar todos"},
                                 {"push button", "Eliminar seleccionados"},
                                 {"push button", "Cerrar"}});
    SaveScreenshot("atspi_loaded_certificates");
    Probe({"press", "Cerrar"});
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            const std::string text = Probe({"tree"});
            if (text.empty()) return false;
            for (const json& window : json::parse(text))
                if (window["role"] == "dialog") return false;
            return true;
        },
        kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui
