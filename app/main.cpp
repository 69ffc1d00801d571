// pellorin-app: one window over the model that shares a folder with the phone.
#include "AppShell.hpp"
#include "AppWindow.hpp"
#include "CommandLine.hpp"
#include "ContentView.hpp"
#include "Desktop.hpp"
#include "Dialogs.hpp"
#include "ServerModel.hpp"

#include <QApplication>
#include <QIcon>
#include <QSettings>
#include <QShortcut>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (const AppCommand command = readAppCommandLine(argc, argv);
        command != AppCommand::openWindow) {
        const std::string text =
            (command == AppCommand::showHelp ? appUsageText() : appVersionText()) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Pellorin"));
    QApplication::setApplicationName(QStringLiteral("Pellorin"));
    // Lets the desktop match the window to pellorin-app.desktop and its icon.
    QApplication::setDesktopFileName(QStringLiteral("pellorin-app"));
    QApplication::setWindowIcon(appIcon());

    // A second launch brings the first one's window forward instead of failing on the port.
    if (SingleInstance::forwardToRunning()) return 0;
    SingleInstance instance;
    instance.listen();

    const bool autostarted = QApplication::arguments().contains(QStringLiteral("--autostart"));

    QSettings settings;
    QtDialogs dialogs;
    FreedesktopDesktop desktop(dialogs);
    ServerModel model(settings, transfercore::TokenStore::defaultDirectory(), dialogs);

    AppWindow window(new ContentView(model, dialogs));
    dialogs.setWindow(&window);
    window.fitToScreen();
    AppShell shell(model, window, desktop, dialogs, settings);
    // Quit means quit, tray or not; without a tray it asks first during a transfer, as closing
    // the window does.
    new QShortcut(QKeySequence::Quit, &window, &window, [&window, &shell] {
        if (shell.hasTrayIcon()) return QApplication::quit();
        window.close();
    });
    QObject::connect(&instance, &SingleInstance::activationRequested, &shell,
                     &AppShell::showWindow);
    shell.start(autostarted);
    return app.exec();
}
