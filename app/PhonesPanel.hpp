// The paired phones: how many, one row each (name, when it paired, Rename, Forget) and Forget
// Phones… for all of them, which asks first. Redraws from ServerModel.
//
// Object names: pairedLabel, forgetButton, phonesList, phoneRow (with the property "token"),
// phoneName, phoneDate, renamePhoneButton, forgetPhoneButton.
#pragma once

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

  private:
    void showPaired();
    void showPhones();
    QWidget* makeRow(const PairedPhone& phone, QWidget*& previousInTabOrder);

    ServerModel& model_;
    Dialogs& dialogs_;
    QLabel* pairedLabel_ = nullptr;
    QPushButton* forgetButton_ = nullptr;
    QWidget* list_ = nullptr;
};
