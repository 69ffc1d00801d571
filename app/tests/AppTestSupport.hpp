// Helpers shared by the app's tests: dialogs that answer at once, a private settings file and
// state directory per test, and loopback ports.
#pragma once

#include "Dialogs.hpp"
#include "ServerModel.hpp"

#include "transfercore/UniqueFd.hpp"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

namespace apptest {

// The child of `parent` named `name`; a missing one ends the test run, naming it.
template <typename T = QWidget>
T* findWidget(const QWidget& parent, const char* name) {
    T* widget = parent.findChild<T*>(QLatin1String(name));
    if (!widget) qFatal("no widget named %s", name);
    return widget;
}

// Answers as told and records what it was asked.
class FakeDialogs final : public Dialogs {
  public:
    std::optional<QString> nextFolder;  // what the chooser gives; nothing is a cancel
    bool forgetAnswer = false;
    QStringList chooserStartedIn;
    QList<FolderPurpose> chooserPurposes;
    std::optional<QString> nextPhoneName;  // what the rename question gives
    QStringList namesAskedFor;
    int forgetQuestions = 0;
    QStringList revealed;
    bool quitAnswer = false;
    QList<int> quitQuestions;  // the number of transfers each question named
    bool stopAnswer = false;
    QList<int> stopQuestions;  // the number of transfers each question named

    std::optional<QString> chooseFolder(FolderPurpose purpose, const QString& startIn) override {
        chooserStartedIn << startIn;
        chooserPurposes << purpose;
        return nextFolder;
    }
    std::optional<QString> askPhoneName(const QString& current) override {
        namesAskedFor << current;
        return nextPhoneName;
    }
    bool confirmForget() override {
        ++forgetQuestions;
        return forgetAnswer;
    }
    void reveal(const QString& path) override { revealed << path; }
    bool confirmStopDuringTransfers(int transfers) override {
        stopQuestions << transfers;
        return stopAnswer;
    }
    bool confirmQuitDuringTransfers(int transfers) override {
        quitQuestions << transfers;
        return quitAnswer;
    }
};

// A settings file, a state directory and a folder to share, all under one temporary folder,
// so no test ever reads or writes the user's own.
struct Environment {
    Environment();

    QString path(const QString& child) const { return root.filePath(child); }
    // A new folder under the temporary folder.
    QString makeFolder(const QString& name) const;
    // The model on these settings, with `addresses` in place of the computer's own.
    std::unique_ptr<ServerModel> makeModel(std::vector<transfercore::LocalAddress> addresses = {});
    // A model that has had `share` chosen as its folder.
    std::unique_ptr<ServerModel> makeModelWithFolder();

    QTemporaryDir root;
    QString share;
    std::filesystem::path state;
    std::unique_ptr<QSettings> settings;
    FakeDialogs dialogs;
};

// A port nobody uses right now, below the kernel's range for outgoing connections.
std::uint16_t freePort();

// A socket listening on 127.0.0.1 at a kernel-chosen port; a server asked for that port
// fails with "port in use".
transfercore::UniqueFd occupiedPort(std::uint16_t& port);

}  // namespace apptest
