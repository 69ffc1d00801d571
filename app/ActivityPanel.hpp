// The lower half of the window: the activity log beside the transfers list, each with its own
// actions (Show in Folder for a received file, Clear for ended transfers).
//
// Object names: listsSplitter, activity, logView, transfers, transfersView, showInFolderButton,
// clearTransfersButton.
#pragma once

#include <QSplitter>

class Dialogs;
class QPushButton;
class QTreeView;
class ServerModel;

class ActivityPanel final : public QSplitter {
    Q_OBJECT
  public:
    // `model` and `dialogs` must outlive the panel.
    ActivityPanel(ServerModel& model, Dialogs& dialogs, QWidget* parent = nullptr);

    // Gives the transfers' name column what the others leave; called whenever the list's width
    // or its rows change.
    void fitTransferColumns();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QWidget* makeActivity();
    QWidget* makeTransfers();
    QTreeView* makeTransfersView(QWidget* parent);
    void showTransferSelection();

    ServerModel& model_;
    Dialogs& dialogs_;
    QTreeView* transfersView_ = nullptr;
    QPushButton* showInFolderButton_ = nullptr;
    QPushButton* clearButton_ = nullptr;
};
