// The paired phones: how many, one row each (name, when it paired, Rename, Forget) and Forget
// Phones… for all of them, which asks first. Redraws from ServerModel.
//
// Object names: pairedLabel, phonesToggle, forgetButton, phonesList, phoneRow (with the property
// "token"), phoneName, phoneDate, renamePhoneButton, forgetPhoneButton.
#pragma once

#include <QList>
#include <QWidget>

class Dialogs;
struct PairedPhone;
class QLabel;
class QPushButton;
class ServerModel;

class PhonesPanel final : public QWidget {
    Q_OBJECT
  public:
    // `model` and `dialogs` must outlive the panel.
    PhonesPanel(ServerModel& model, Dialogs& dialogs, QWidget* parent = nullptr);

    // Rows shown at most before the list scrolls on its own, so many phones never push the
    // rest of the window down.
    static constexpr int rowsShown = 4;

    // Folds the list behind a "Show" link where the window has no height to spare; the user
    // can still unfold it.
    void setCompact(bool compact);

  private:
    void showPaired();
    void showList();
    void showPhones();
    QWidget* makeRow(const QString& token);
    static void fillRow(QWidget* row, const PairedPhone& phone);

    ServerModel& model_;
    Dialogs& dialogs_;
    QLabel* pairedLabel_ = nullptr;
    QPushButton* toggle_ = nullptr;
    QPushButton* forgetButton_ = nullptr;
    class QScrollArea* scroller_ = nullptr;
    QWidget* list_ = nullptr;
    QList<QWidget*> rows_;  // in the model's order
    bool compact_ = false;
    bool unfolded_ = false;  // the user asked for the list while compact
};
