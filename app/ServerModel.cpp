/*
 * Holds what the window shows about sharing: settings, paired phones, addresses, transfers and the
 * log, along with the running server. start() builds a server from the settings, and its worker
 * threads reach the model only through calls queued to the main thread, where handle() sorts the
 * events by kind. Each event carries the generation of its server, so late news from a stopped one
 * cannot alter the current code, pause or transfer list. The small setters compare before they
 * emit, which keeps repeated refreshes quiet. LogModel is the bounded table behind the log, newest
 * line first.
 */
#include "ServerModel.hpp"

#include "Autostart.hpp"
#include "Dialogs.hpp"
#include "Text.hpp"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>

using transfercore::ServerError;
using transfercore::ServerEvent;
using transfercore::TokenStore;
using transfercore::TransferServer;

namespace {

// These strings are the stored format: renaming one makes the app lose sight of the value saved
// under the old name and fall back to the default.
const QString folderKey = QStringLiteral("folder");
const QString portKey = QStringLiteral("port");
const QString uploadsKey = QStringLiteral("uploads");
const QString uploadFolderKey = QStringLiteral("uploadFolder");
const QString notificationsKey = QStringLiteral("notifications");
const QString webKey = QStringLiteral("web");

// Paths are bytes on POSIX; QFile's name codec is the one the rest of Qt uses for them.
std::filesystem::path toPath(const QString& path) {
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

QString fromPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

QString fromUtf8(const std::string& text) {
    return QString::fromStdString(text);
}

// Covers the tab and Unicode's space characters, the no-break space among them, but not line
// breaks; a port with a newline after it is therefore refused by parsePort().
bool isTrimmed(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

}  // namespace

// --- LogModel ---

int LogModel::rowCount(const QModelIndex& parent) const {
    // A table has no children, so a valid parent has to report zero rows and columns.
    return parent.isValid() ? 0 : static_cast<int>(lines_.size());
}

int LogModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : columnCount_;
}

QVariant LogModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= lines_.size()) return {};
    const LogLine& line = lines_[index.row()];
    // Answered before the column is looked at, so every cell of a row gives the same id.
    if (role == idRole) return line.id;
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    return index.column() == timeColumn ? QVariant(line.time)
                                        : QVariant(visibleControls(line.text));
}

// Adds the line at row 0, then trims from the end. Each change needs its own begin and end pair
// with the list altered in between, or attached views lose track of their rows.
void LogModel::prepend(LogLine line) {
    beginInsertRows({}, 0, 0);
    lines_.prepend(std::move(line));
    endInsertRows();
    if (lines_.size() > capacity) {
        // Rows are counted from 0, so index capacity is the first one too many. As lines come one
        // at a time, one row goes each time.
        beginRemoveRows({}, capacity, static_cast<int>(lines_.size()) - 1);
        lines_.resize(capacity);
        endRemoveRows();
    }
}

// --- ServerModel ---

ServerModel::ServerModel(QSettings& settings, std::filesystem::path stateDirectory,
                         Dialogs& dialogs, AddressSource addressSource, QObject* parent)
    : QObject(parent),
      settings_(settings),
      dialogs_(dialogs),
      addressSource_(std::move(addressSource)),
      store_(std::make_shared<TokenStore>(std::move(stateDirectory))) {
    bool isNumber = false;
    qlonglong port = settings_.value(portKey).toLongLong(&isNumber);
    // A missing, non-numeric or out-of-range setting gives the default port; a stored 70000, for
    // example, is not used.
    if (!isNumber || port < 1 || port > 65535) port = TransferServer::defaultPort;
    portText_ = QString::number(port);

    uploadsOn_ = settings_.value(uploadsKey, false).toBool();
    notificationsOn_ = settings_.value(notificationsKey, true).toBool();
    // Gives the elapsed times that handle() passes on with each progress report.
    clock_.start();
    webOn_ = settings_.value(webKey, false).toBool();
    autostartOn_ = autostart::isEnabled();

    // A remembered folder that is gone is ignored but left stored: it may be on a disk that is
    // only unplugged.
    const QString remembered = settings_.value(folderKey).toString();
    if (!remembered.isEmpty() && QFileInfo(remembered).isDir()) folder_ = remembered;

    // Said once in the log, from whichever worker's pairing found the save failing.
    QPointer<ServerModel> weak(this);
    store_->setOnSaveFailure([weak](const TokenStore::SaveFailure& failure) {
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return;
        // This may run on a worker thread, so the call is posted to the application object, which
        // does not depend on the model's lifetime. The weak pointer is then checked on the main
        // thread, where the model is destroyed.
        QMetaObject::invokeMethod(
            app,
            [weak, text = fromUtf8(failure.text())] {
                if (weak) weak->add(text);
            },
            Qt::QueuedConnection);
    });

    // The command-line tool may pair, rename or forget phones in the same file while the window
    // is open. The file is replaced by a rename, so its folder is watched; the store looks at a
    // changed file at most every second, hence the second look, and the slow timer covers a
    // folder made after start-up or a watcher the system refused.
    connect(&stateWatcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
        refreshPhones();
        // Another change within the interval restarts the timer, so a burst of changes ends in a
        // single second look.
        storeRecheck_.start();
    });
    storeRecheck_.setSingleShot(true);
    storeRecheck_.setInterval(1100);
    connect(&storeRecheck_, &QTimer::timeout, this, &ServerModel::refreshPhones);
    storePoll_.setInterval(5000);
    connect(&storePoll_, &QTimer::timeout, this, [this] {
        watchStateDirectory();
        refreshPhones();
    });
    storePoll_.start();
    watchStateDirectory();

    refreshPhones();
    refreshAddresses();
    // Comes last because start() relies on the port text, the switches and the store set up above.
    if (!folder_.isEmpty()) start();
}

// Can be called again and again: it adds the folder only while nothing is watched. The watcher
// drops a folder that is deleted, so the next poll picks it up again once it is back.
void ServerModel::watchStateDirectory() {
    const QString directory = QString::fromStdString(store_->directory().string());
    if (stateWatcher_.directories().isEmpty() && QFileInfo(directory).isDir())
        stateWatcher_.addPath(directory);
}

ServerModel::~ServerModel() {
    if (server_) {
        // The handler is removed before stop(), so events raised while the server winds down are
        // no longer posted for a model that is going away.
        server_->setOnEvent(nullptr);
        server_->stop();
    }
}

// Keeps the text just as typed, valid or not; start() is where it has to prove to be a port.
void ServerModel::setPortText(const QString& text) {
    if (text == portText_) return;
    portText_ = text;
    emit portTextChanged();
}

// The user's own choice wins, then the default derived from the shared folder. The result is empty
// only when neither exists, so callers that can run without a shared folder must check for that.
QString ServerModel::uploadFolder() const {
    const QString chosen = settings_.value(uploadFolderKey).toString();
    if (!chosen.isEmpty()) return chosen;
    if (folder_.isEmpty()) return {};
    return fromPath(TransferServer::defaultUploadFolder(toPath(folder_)));
}

void ServerModel::chooseUploadFolder() {
    const std::optional<QString> chosen =
        dialogs_.chooseFolder(Dialogs::FolderPurpose::receivedFiles, uploadFolder());
    if (!chosen || chosen->isEmpty()) return;
    settings_.setValue(uploadFolderKey, *chosen);
    settings_.sync();
    // The shared folder has not changed here; the same signal also stands for a change of the
    // upload folder.
    emit folderChanged();
    // Handing the server a folder is what makes it accept uploads, as setUploads() shows, so this
    // is skipped while they are off.
    if (server_ && uploadsOn_) server_->setUploadFolder(toPath(uploadFolder()));
    if (running() && uploadsOn_) {
        add(QStringLiteral("Files from the phone go to %1").arg(uploadFolder()));
    }
}

void ServerModel::forgetPhone(const QString& token) {
    QString device;
    for (const PairedPhone& phone : phones_) {
        // The name is taken before the store forgets the phone, because the refresh below removes
        // it from phones_ and the log line still needs it.
        if (phone.token == token) device = phone.device;
    }
    // Nothing was forgotten, for instance because the command-line tool got there first. The list
    // is brought up to date and no line is logged.
    if (!store_->forget(token.toStdString())) return refreshPhones();
    refreshPhones();
    add(QStringLiteral("Forgot %1; it'll need the pairing code again").arg(device));
}

void ServerModel::renamePhone(const QString& token, const QString& name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return;
    QString before;
    for (const PairedPhone& phone : phones_) {
        if (phone.token == token) before = phone.device;
    }
    // An empty before normally means the token is no longer in the list. An unchanged name is not
    // worth a write or a log line.
    if (before.isEmpty() || before == trimmed) return;
    const bool renamed = store_->rename(token.toStdString(), trimmed.toStdString());
    // Refreshed whether or not the rename worked, since a failure can mean that the list shown is
    // out of date.
    refreshPhones();
    if (renamed) add(QStringLiteral("Renamed %1 to %2").arg(before, trimmed));
}

bool ServerModel::setAutostart(bool on) {
    const bool done = autostart::setEnabled(on, QCoreApplication::applicationFilePath(),
                                            QStandardPaths::findExecutable("pellorin-app"));
    // The state is read back instead of being taken from the request, so after a failure the
    // switch shows what is really in place.
    const bool now = autostart::isEnabled();
    if (now != autostartOn_) {
        autostartOn_ = now;
        emit autostartChanged();
    }
    if (!done) {
        add(on ? QStringLiteral("Couldn't write %1").arg(autostart::entryPath())
               : QStringLiteral("Couldn't remove %1").arg(autostart::entryPath()));
    }
    return done;
}

void ServerModel::refreshPhones() {
    QList<PairedPhone> fresh;
    for (const TokenStore::Phone& phone : store_->all()) {
        fresh.append(
            {fromUtf8(phone.token), fromUtf8(phone.device),
             QDateTime::fromSecsSinceEpoch(
                 std::chrono::duration_cast<std::chrono::seconds>(phone.paired.time_since_epoch())
                     .count())});
    }
    // pairedCountChanged goes out while phones_ still holds the old list, so a slot on it should
    // read pairedCount() and leave the phones to phonesChanged.
    setPairedCount(static_cast<int>(fresh.size()));
    // The poll comes through here every five seconds; without this check the panel would redraw
    // each time for nothing.
    if (fresh == phones_) return;
    phones_ = std::move(fresh);
    emit phonesChanged();
}

std::optional<int> ServerModel::pairingPauseLeft() const {
    if (!pausedUntil_) return std::nullopt;
    // Rounded up, so 0.2 seconds left still reads as 1 and the count does not show 0 while the
    // pause lasts. Once the time has passed the result is empty, although pausedUntil_ is still
    // set.
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(*pausedUntil_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    return static_cast<int>(left.count());
}

QString ServerModel::pairingNotice() const {
    // Tied to the time left, so the notice disappears by itself when the pause runs out, without
    // anyone clearing it.
    return pairingPauseLeft() ? pauseNotice_ : QString();
}

void ServerModel::setPairingPause(std::optional<std::chrono::steady_clock::time_point> until) {
    // Cleared before the comparison, so no old notice survives even when there was no pause to
    // lift.
    if (!until) pauseNotice_.clear();
    if (until == pausedUntil_) return;
    pausedUntil_ = until;
    emit pairingPauseChanged();
}

void ServerModel::setNotifications(bool on) {
    // Saved before the comparison, so choosing the value that is already in force still stores it
    // as the user's choice.
    settings_.setValue(notificationsKey, on);
    settings_.sync();
    if (on == notificationsOn_) return;
    notificationsOn_ = on;
    emit notificationsOnChanged();
}

// Accepts spaces around the number, one leading plus and leading zeros: " +0080 " gives 80. An
// empty text, a lone "+", a minus sign or any other character gives nothing.
std::optional<std::uint16_t> ServerModel::parsePort(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isTrimmed(text[begin])) ++begin;
    while (end > begin && isTrimmed(text[end - 1])) --end;
    if (begin < end && text[begin] == u'+') ++begin;
    if (begin == end) return std::nullopt;
    std::uint32_t value = 0;
    for (qsizetype i = begin; i < end; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        value = value * 10 + (c - u'0');
        // Checked after every digit, so value is at most 65535 when the next one is added and the
        // sum at most 655359, which cannot overflow. "70000" fails at its fifth digit, and so does
        // a text of any greater length.
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Everything that can fail happens on a local server object. Only after it has started are
// server_, the code and the stored port changed, so a failed attempt leaves those as they were and
// just sets the error.
void ServerModel::start() {
    setError({});
    refreshPhones();  // the list the new server will go by
    if (folder_.isEmpty()) return setError(QStringLiteral("Choose a folder to share first."));
    const std::optional<std::uint16_t> port = this->port();
    if (!port) return setError(QStringLiteral("The port must be a number from 1 to 65535."));

    std::optional<std::filesystem::path> uploads;
    // folder_ is not empty at this point, so uploadFolder() has at least its default to give.
    if (uploadsOn_) uploads = toPath(uploadFolder());

    std::shared_ptr<TransferServer> server;
    try {
        server = TransferServer::create(toPath(folder_), *port, store_, std::nullopt, uploads);

        // Workers only post here: the model is touched on the main thread alone, and a queued
        // event never keeps it alive. Every event is posted to the same receiver, so they are
        // handled in the order they were raised.
        QPointer<ServerModel> weak(this);
        // generation_ is raised only after a successful start, so the number it is about to have
        // is captured. Events raised during start() wait in the queue until this method has
        // returned, and by then the two agree.
        server->setOnEvent([weak, generation = generation_ + 1](const ServerEvent& event) {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [weak, event, generation] {
                    if (weak) weak->handle(event, generation);
                },
                Qt::QueuedConnection);
        });
        // Set before start(), so the first request already meets the right setting.
        server->setWebPage(webOn_);
        server->start();
    } catch (const ServerError& error) {
        return setError(fromUtf8(error.description()));
    }
    // Uses the local pointer because server_ is not set yet; the move further down empties it.
    announce(server.get());

    ++generation_;
    setRunning(std::move(server));
    setCode(fromUtf8(server_->pairingCode()));
    // Stored only now, so a port that could not be used is not remembered for the next launch.
    settings_.setValue(portKey, static_cast<int>(*port));
    settings_.sync();
    refreshAddresses();
    // One arg() call: a "%2" inside the path must stay as it is.
    add(QStringLiteral("Sharing %1 on port %2")
            .arg(fromPath(server_->root()), QString::number(*port)));
}

// False means that the user chose to keep sharing, and then nothing has changed. With no transfer
// in flight it stops without asking.
bool ServerModel::stopAsking() {
    const int transfers = transfers_.inFlight();
    if (transfers > 0 && !dialogs_.confirmStopDuringTransfers(transfers)) return false;
    stop();
    return true;
}

void ServerModel::stop() {
    // The advert goes first, so phones are not pointed to a server that is already shutting down.
    announce(nullptr);
    if (server_) server_->stop();
    // Once server_ is null, handle() treats events still in the queue as old, even though
    // generation_ has not moved.
    setRunning(nullptr);
    setCode({});
    setPairingPause(std::nullopt);
    add(QStringLiteral("Stopped"));
}

void ServerModel::chooseFolder() {
    const std::optional<QString> chosen =
        dialogs_.chooseFolder(Dialogs::FolderPurpose::share, folder_);
    if (!chosen || chosen->isEmpty()) return;
    setFolder(*chosen);
    settings_.setValue(folderKey, *chosen);
    settings_.sync();
    // The server gets its folder when it is created, so a new one takes a restart. This goes
    // through stop() and not stopAsking(), so transfers in flight are cut off without a question.
    if (running()) {
        stop();
        start();
    }
}

void ServerModel::setUploads(bool on) {
    if (uploadsOn_ != on) {
        // Set before the server is told, and changed there without a restart: a folder turns
        // uploads on, no folder turns them off.
        uploadsOn_ = on;
        emit uploadsOnChanged();
    }
    settings_.setValue(uploadsKey, on);
    settings_.sync();
    if (server_) {
        server_->setUploadFolder(on ? std::optional(toPath(uploadFolder())) : std::nullopt);
    }
    if (running()) {
        add(on ? QStringLiteral("Accepting files from the phone")
               : QStringLiteral("No longer accepting files from the phone"));
    }
}

void ServerModel::showUploads() {
    const QString folder = uploadFolder();
    if (folder.isEmpty()) return;
    // Already there is the usual case; any other failure still leaves the reveal worth trying.
    QDir().mkpath(folder);
    dialogs_.reveal(folder);
}

// There is a code only while a server is in place. The server makes the new one first and is then
// asked for it, and the pause shown for wrong guesses is lifted with it.
void ServerModel::renewCode() {
    if (!server_) return;
    server_->newPairingCode();
    setCode(fromUtf8(server_->pairingCode()));
    setPairingPause(std::nullopt);
    add(QStringLiteral("New pairing code"));
}

// Does not ask; the confirmation belongs to the caller, as in PhonesPanel.
void ServerModel::forgetPhones() {
    store_->forgetAll();
    refreshPhones();
    add(QStringLiteral("Forgot all phones; they'll need the pairing code again"));
}

void ServerModel::refreshAddresses() {
    QList<NetworkAddress> fresh;
    for (const transfercore::LocalAddress& entry : addressSource_()) {
        const QString address = fromUtf8(entry.address);
        // Link-local addresses are self-assigned where no router hands any out, as on a cable
        // between two devices, so they get a label that says more than the interface name.
        fresh.append({address, address.startsWith(QStringLiteral("169.254."))
                                   ? QStringLiteral("USB / direct link")
                                   : fromUtf8(entry.interface)});
    }
    if (fresh == addresses_) return;
    addresses_ = std::move(fresh);
    emit addressesChanged();
}

// Runs on the main thread for every event. Progress is dealt with first and returns; the other
// kinds update what they concern and then all end as a line in the log.
void ServerModel::handle(const ServerEvent& event, std::uint64_t generation) {
    // False after a stop, when server_ is null, and after a restart: an event tagged 1 is old once
    // the second server has made generation_ 2.
    const bool current = server_ && generation == generation_;
    if (const auto* progress = std::get_if<ServerEvent::Progress>(&event.value)) {
        // Shown in the transfers list only; the log keeps to its lines.
        // A stopped server's rows were ended; its workers may still report on them.
        if (current) transfers_.apply(*progress, clock_.elapsed(), uploadFolder());
        // Not tied to current: an upload that finished just before a stop has still arrived and is
        // worth announcing.
        if (progress->direction == ServerEvent::Progress::Direction::upload &&
            progress->stage == ServerEvent::Progress::Stage::done) {
            const QString name = fromUtf8(progress->name);
            emit fileReceived(
                name,
                progress->device.empty() ? fromUtf8(progress->peer) : fromUtf8(progress->device),
                QDir(uploadFolder()).filePath(name));
        }
        return;
    }
    if (std::holds_alternative<ServerEvent::CodeGuessing>(event.value)) {
        // Asked of the server, not taken from the event: New Code may have lifted the pause
        // while the event waited in the queue.
        if (current) {
            pausedUntil_ = server_->pairingPausedUntil();
            pauseNotice_ = pausedUntil_ ? fromUtf8(event.text()) : QString();
            // Emitted directly and not through setPairingPause(), which stays silent when the end
            // time is unchanged although the notice may have a new text.
            emit pairingPauseChanged();
        }
    }
    if (const auto* locked = std::get_if<ServerEvent::LockedOut>(&event.value)) {
        // A stopped or replaced server's lockout is history: its code no longer works.
        if (current) {
            // The event brings a code only when the server replaced it; otherwise the one shown
            // stays.
            if (locked->newCode) setCode(fromUtf8(*locked->newCode));
            setPairingPause(server_->pairingPausedUntil());
        }
    }
    // Not tied to current either: the store is shared by one server after another, so a pairing
    // made with the last one still counts.
    if (const auto* paired = std::get_if<ServerEvent::Paired>(&event.value)) {
        refreshPhones();
        emit phonePaired(fromUtf8(paired->device));
    }
    add(fromUtf8(event.text()));
}

void ServerModel::add(const QString& line) {
    // Each line gets an id of its own, so two lines with the same text and time can still be told
    // apart.
    logModel_.prepend({QUuid::createUuid(), QDateTime::currentDateTime(), line});
    emit logChanged();
}

void ServerModel::setFolder(const QString& folder) {
    if (folder == folder_) return;
    folder_ = folder;
    emit folderChanged();
}

// The one place where server_ is replaced. Transfers in flight belong to the old server, so their
// rows are ended before the new one comes in. The signal is sent only if running() differs before
// and after.
void ServerModel::setRunning(std::shared_ptr<TransferServer> server) {
    const bool was = running();
    if (server_ != server) transfers_.stopInFlight();
    server_ = std::move(server);
    if (running() != was) emit runningChanged();
}

void ServerModel::setCode(const QString& code) {
    if (code == code_) return;
    code_ = code;
    emit codeChanged();
}

void ServerModel::setPairedCount(int count) {
    if (count == pairedCount_) return;
    pairedCount_ = count;
    emit pairedCountChanged();
}

void ServerModel::setError(const QString& error) {
    if (error == error_) return;
    error_ = error;
    emit errorChanged();
}

void ServerModel::setWeb(bool on) {
    if (webOn_ != on) {
        // Has to change before announce(), which reads it to decide between advertising and
        // withdrawing. With no server in place, announce() withdraws.
        webOn_ = on;
        announce(server_.get());
        emit webOnChanged();
    }
    settings_.setValue(webKey, on);
    settings_.sync();
    if (server_) {
        server_->setWebPage(on);
        add(on ? QStringLiteral("Letting phones without the app in through their browser")
               : QStringLiteral("No longer letting phones in through their browser"));
    }
}

// Takes the server as an argument because start() announces one that is not yet in server_, and
// stop() withdraws while server_ is still set.
void ServerModel::announce(const TransferServer* server) {
    if (server != nullptr && webOn_) {
        advert_.advertise(server->macName(), server->boundPort());
    } else {
        advert_.withdraw();
    }
}

QString ServerModel::namedPageLink() const {
    // The name comes from the advert, so there is no link while none is available, even with a
    // server running.
    const std::optional<std::string> name = advert_.hostName();
    if (!server_ || !name) return {};
    return QStringLiteral("http://%1:%2/")
        .arg(fromUtf8(*name), QString::number(server_->boundPort()));
}

// The code is put in the fragment, which a browser keeps to itself and does not send with the
// request; the page has to read it there. The link goes stale when the code is renewed.
QString ServerModel::pageLink(const QString& address) const {
    if (!server_) return {};
    return QStringLiteral("http://%1:%2/#code=%3")
        .arg(address, QString::number(server_->boundPort()), code_);
}
