// The desktop app's one observable model. It owns the token store and the running server, keeps
// the stored preferences, and turns the server's events into the lines of an activity log. The
// window reads its properties, edits portText directly and calls its operations for everything
// else; it never talks to the server or the token store itself.
//
// Threads: every member belongs to the main (GUI) thread. Server events raised on worker threads
// are queued onto the main thread in the order they were raised.
#pragma once

#include "Transfers.hpp"
#include "transfercore/PageAdvert.hpp"
#include "transfercore/TokenStore.hpp"
#include "transfercore/TransferServer.hpp"

#include <QAbstractTableModel>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFileSystemWatcher>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QUuid>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class Dialogs;
class QSettings;

// One address the phone can connect to. Rows are told apart by `address`.
struct NetworkAddress {
    QString address;  // dotted decimal
    QString note;     // "USB / direct link" for 169.254.x.y, else the interface name
    bool operator==(const NetworkAddress&) const = default;
};

// One line of the activity log. Rows are told apart by `id`.
struct LogLine {
    QUuid id;
    QDateTime time;  // when the line was added, not when the server raised the event
    QString text;
    bool operator==(const LogLine&) const = default;
};

// One paired phone as the window lists it.
struct PairedPhone {
    QString token;
    QString device;
    QDateTime paired;
    bool operator==(const PairedPhone&) const = default;
};

// The activity log as an item model, newest line in row 0, for views that want to follow it
// row by row instead of redrawing everything. Only ServerModel changes it.
class LogModel final : public QAbstractTableModel {
    Q_OBJECT
  public:
    static constexpr int capacity = 300;
    enum Column { timeColumn, textColumn, columnCount_ };
    enum Role { idRole = Qt::UserRole + 1 };

    using QAbstractTableModel::QAbstractTableModel;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    // The time column gives the line's QDateTime (views format it), the text column the text
    // with visibleControls() applied; idRole gives the line's id in either column.
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;

    const QList<LogLine>& lines() const { return lines_; }

  private:
    friend class ServerModel;
    // Inserts at the front and drops the oldest lines beyond `capacity`.
    void prepend(LogLine line);

    QList<LogLine> lines_;
};

class ServerModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString folder READ folder NOTIFY folderChanged)
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QString code READ code NOTIFY codeChanged)
    Q_PROPERTY(QList<NetworkAddress> addresses READ addresses NOTIFY addressesChanged)
    Q_PROPERTY(QList<LogLine> log READ log NOTIFY logChanged)
    Q_PROPERTY(int pairedCount READ pairedCount NOTIFY pairedCountChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY portTextChanged)
    Q_PROPERTY(bool uploadsOn READ uploadsOn WRITE setUploads NOTIFY uploadsOnChanged)
    Q_PROPERTY(QString uploadFolder READ uploadFolder NOTIFY folderChanged)
    Q_PROPERTY(bool notificationsOn READ notificationsOn WRITE setNotifications NOTIFY
                   notificationsOnChanged)
    Q_PROPERTY(bool webOn READ webOn WRITE setWeb NOTIFY webOnChanged)

  public:
    using AddressSource = std::function<std::vector<transfercore::LocalAddress>()>;

    // Restores the preferences from `settings` ("folder", "port", "uploads", "uploadFolder",
    // "notifications"), opens the token
    // store in `stateDirectory`, reads the addresses from `addressSource` and, when the
    // remembered folder still exists, starts sharing it. `settings` and `dialogs` must outlive
    // the model.
    ServerModel(QSettings& settings, std::filesystem::path stateDirectory, Dialogs& dialogs,
                AddressSource addressSource = &transfercore::TransferServer::localAddresses,
                QObject* parent = nullptr);
    // Stops a running server quietly, so its socket and thread do not outlive their owner.
    ~ServerModel() override;

    // The shared folder's path; empty when none is chosen.
    QString folder() const { return folder_; }
    bool running() const { return server_ != nullptr; }
    // The current pairing code while sharing; empty while stopped.
    QString code() const { return code_; }
    const QList<NetworkAddress>& addresses() const { return addresses_; }
    // Newest line first, at most LogModel::capacity lines.
    const QList<LogLine>& log() const { return logModel_.lines(); }
    LogModel* logModel() { return &logModel_; }
    int pairedCount() const { return pairedCount_; }
    // The last start-up problem; empty when there is none. Cleared by the next start attempt.
    QString error() const { return error_; }
    QString portText() const { return portText_; }
    void setPortText(const QString& text);
    bool uploadsOn() const { return uploadsOn_; }
    // Where received files go, whether uploads are on or not: the folder the user chose, else
    // "From BlackBerry" inside the shared folder; empty with neither.
    QString uploadFolder() const;
    // Lets the user pick where received files go; a running server takes it at once.
    void chooseUploadFolder();

    // The paired phones in the store's order.
    const QList<PairedPhone>& phones() const { return phones_; }
    // Forgets the one phone holding `token`; its token stops working on the running server.
    void forgetPhone(const QString& token);
    // Gives the phone holding `token` the name `name` (trimmed; an empty name changes nothing),
    // saved for the tool and the browser page alike.
    void renamePhone(const QString& token, const QString& name);

    // Downloads and uploads, in flight and ended (until cleared).
    TransfersModel* transfers() { return &transfers_; }

    // Whole seconds until pairing may go on for every phone after wrong codes from several
    // addresses; nothing when it is not paused (an address paused on its own does not count).
    std::optional<int> pairingPauseLeft() const;
    // While that pause lasts, who caused it, as the server words it ("Someone on the network is
    // trying pairing codes (from 4 addresses)"); empty otherwise.
    QString pairingNotice() const;

    // Whether the login autostart entry exists. Turning it on writes an entry that starts this
    // very program (see autostart::execLine); false when the entry could not be written or
    // removed, and the property then says what is really there.
    bool autostartOn() const { return autostartOn_; }
    bool setAutostart(bool on);

    // Whether the desktop is told of received files and pairings ("notifications", default on).
    bool notificationsOn() const { return notificationsOn_; }
    void setNotifications(bool on);

    // The port portText names, or nothing: spaces and tabs around it are ignored, then an
    // optional "+" and decimal digits (leading zeros allowed) from 1 to 65535.
    std::optional<std::uint16_t> port() const { return parsePort(portText_); }
    static std::optional<std::uint16_t> parsePort(const QString& text);

    // Starts a server on the folder and port; a failure leaves the model stopped with `error`.
    void start();
    // Stops the server, if any, and logs "Stopped" (also when nothing was running). Transfers
    // still in flight end as "Stopped".
    void stop();
    // stop(), after asking first while transfers are in flight; false when the user kept
    // sharing.
    bool stopAsking();
    // Lets the user pick a new folder; while sharing, restarts on it.
    void chooseFolder();
    // Remembers the choice and applies it to a running server at once.
    void setUploads(bool on);
    // Creates the upload folder if needed and shows it in the file manager.
    void showUploads();
    // Replaces the running server's pairing code; nothing while stopped.
    void renewCode();
    // Forgets every paired phone; their tokens stop working on the running server at once.
    void forgetPhones();
    // Reads the computer's addresses again.
    void refreshAddresses();

    // The page for phones without the app (preference "web"); applied to a running server at
    // once.
    bool webOn() const { return webOn_; }
    void setWeb(bool on);
    // What a phone's camera opens to reach the page on `address` and pair there:
    // "http://{address}:{port}/#code={code}"; empty while stopped.
    QString pageLink(const QString& address) const;
    // The page by this computer's name on the local network ("http://studio.local:8642/"),
    // while the system announces it; empty otherwise.
    QString namedPageLink() const;

  signals:
    void folderChanged();
    void runningChanged();
    void codeChanged();
    void addressesChanged();
    void logChanged();
    void pairedCountChanged();
    void errorChanged();
    void portTextChanged();
    void uploadsOnChanged();
    void phonesChanged();
    void pairingPauseChanged();
    void notificationsOnChanged();
    // A file arrived complete: its saved name, the phone's name (or address) and its path.
    void fileReceived(const QString& name, const QString& from, const QString& path);
    // A phone paired under `device`.
    void phonePaired(const QString& device);
    void webOnChanged();
    void autostartChanged();

  private:
    // `generation` names the server that raised the event; only the current one may change
    // the code or the pause, as a queued event can outlive its server.
    void handle(const transfercore::ServerEvent& event, std::uint64_t generation);
    void add(const QString& line);

    void setFolder(const QString& folder);
    void setRunning(std::shared_ptr<transfercore::TransferServer> server);
    void setCode(const QString& code);
    void setPairedCount(int count);
    void setError(const QString& error);
    void refreshPhones();
    void watchStateDirectory();
    void setPairingPause(std::optional<std::chrono::steady_clock::time_point> until);

    QSettings& settings_;
    Dialogs& dialogs_;
    AddressSource addressSource_;
    std::shared_ptr<transfercore::TokenStore> store_;
    std::shared_ptr<transfercore::TransferServer> server_;
    transfercore::PageAdvert advert_;
    // Announces the page of `server` while the page is on; withdraws it otherwise.
    void announce(const transfercore::TransferServer* server);

    QString folder_;
    QString code_;
    QList<NetworkAddress> addresses_;
    LogModel logModel_;
    int pairedCount_ = 0;
    QString error_;
    QString portText_;
    bool uploadsOn_ = false;
    QList<PairedPhone> phones_;
    TransfersModel transfers_;
    QElapsedTimer clock_;  // the transfers' speeds are measured by it
    std::optional<std::chrono::steady_clock::time_point> pausedUntil_;
    QString pauseNotice_;  // of the pause until pausedUntil_
    bool notificationsOn_ = true;
    bool webOn_ = false;
    bool autostartOn_ = false;
    std::uint64_t generation_ = 0;     // raised for each server started
    QFileSystemWatcher stateWatcher_;  // the token store's folder, for changes other programs make
    QTimer storeRecheck_;
    QTimer storePoll_;
};
