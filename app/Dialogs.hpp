// The places where the app asks the desktop for something: the folder chooser, the
// forget and quit confirmations and revealing a folder in the file manager. They sit behind an
// interface so the model and the window can be driven in tests without a modal window in the way.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    // What a chosen folder is for; the dialog says it in its title and its button.
    enum class FolderPurpose { share, receivedFiles };

    // Asks for one existing folder, opening in `startIn` when it is not empty. Nothing when the
    // user cancelled. Blocks (modally) until the user answers.
    virtual std::optional<QString> chooseFolder(FolderPurpose purpose, const QString& startIn) = 0;

    // Asks whether every paired phone should be forgotten. True only for an explicit yes.
    virtual bool confirmForget() = 0;

    // Shows `path` selected in the desktop's file manager. Never blocks; when no file manager
    // could be opened it says so in a window of its own.
    virtual void reveal(const QString& path) = 0;

    // Asks for a new name for the phone now called `current`, offering it to edit. Nothing when
    // the user cancelled.
    virtual std::optional<QString> askPhoneName(const QString& current) = 0;

    // Asks whether to quit although `transfers` transfers are in flight. True only for a yes.
    virtual bool confirmQuitDuringTransfers(int transfers) = 0;
    // Asks whether to stop sharing although `transfers` transfers are in flight. True only for
    // a yes.
    virtual bool confirmStopDuringTransfers(int transfers) = 0;
};

// The real dialogs: QFileDialog, QMessageBox and the freedesktop file manager.
class QtDialogs final : public Dialogs {
  public:
    // The window the modal dialogs belong to; may be set after construction.
    void setWindow(QWidget* window) { window_ = window; }

    std::optional<QString> chooseFolder(FolderPurpose purpose, const QString& startIn) override;
    bool confirmForget() override;
    void reveal(const QString& path) override;
    bool confirmQuitDuringTransfers(int transfers) override;
    bool confirmStopDuringTransfers(int transfers) override;
    std::optional<QString> askPhoneName(const QString& current) override;

    // The alert shown when `path` could not be shown in any file manager; not modal.
    static QString revealFailureText(const QString& path);

  private:
    QPointer<QWidget> window_;
};
