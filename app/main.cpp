// pellorin-app: one window over the model that shares a folder with the phone.
#include "CommandLine.hpp"
#include "ContentView.hpp"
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
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("pellorin")));

    QSettings settings;
    QtDialogs dialogs;
    ServerModel model(settings, transfercore::TokenStore::defaultDirectory(), dialogs);

    ContentView window(model, dialogs);
    dialogs.setWindow(&window);
    window.setWindowTitle(QStringLiteral("Pellorin"));
    window.setMinimumSize(540, 520);
    new QShortcut(QKeySequence::Quit, &window, &window, &QWidget::close);
    window.show();
    window.raise();
    window.activateWindow();
    // Closing the only window quits (QApplication::quitOnLastWindowClosed).
    return app.exec();
}
