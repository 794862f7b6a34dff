#include "app/U_UniqueInstance.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/U_LogFile.h"
#include "platform/FileSys.h"

namespace {

// A message is a 4-byte big-endian length and a JSON array of the parameters (UTF-8); the
// first instance answers with Ack once it has the message.
const QByteArray Ack("OK\n");

std::string ErrnoText(int Code) {
    char Buffer[256];
    return strerror_r(Code, Buffer, sizeof Buffer);
}

QByteArray EncodeMessage(const std::vector<std::string>& Parameters) {
    QJsonArray Array;
    for (const std::string& P : Parameters) Array.append(QString::fromStdString(P));
    QByteArray Body = QJsonDocument(Array).toJson(QJsonDocument::Compact);
    QByteArray Message(4, '\0');
    const quint32 Size = static_cast<quint32>(Body.size());
    for (int i = 0; i < 4; ++i) Message[i] = static_cast<char>((Size >> (24 - 8 * i)) & 0xFF);
    return Message + Body;
}

// A folder that only this user can enter, made when missing. A folder that is a link, belongs
// to somebody else or cannot be made is refused.
bool EnsurePrivateDir(const std::string& Dir, std::string& Error) {
    if (::mkdir(Dir.c_str(), 0700) != 0 && errno != EEXIST) {
        Error = "cannot create " + Dir + ": " + ErrnoText(errno);
        return false;
    }
    struct stat St {};
    if (::lstat(Dir.c_str(), &St) != 0) {
        Error = "cannot examine " + Dir + ": " + ErrnoText(errno);
        return false;
    }
    if (!S_ISDIR(St.st_mode) || St.st_uid != ::geteuid()) {
        Error = Dir + " is not a folder of this user";
        return false;
    }
    if ((St.st_mode & 0077) != 0 && ::chmod(Dir.c_str(), 0700) != 0) {
        Error = "cannot restrict " + Dir + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

}  // namespace

TUniqueInstance::TUniqueInstance(const std::string& Key, QObject* Parent)
    : QObject(Parent), FKey(Key) {
    setObjectName(QStringLiteral("Unique"));
}

TUniqueInstance::~TUniqueInstance() {
    if (FServer) {
        FServer->close();  // also removes the socket file
        delete FServer;
    }
    if (FLockFd >= 0) ::close(FLockFd);  // drops the lock
}

std::string TUniqueInstance::RuntimeDir(std::string* Error) {
    std::string Reason;
    const char* Runtime = std::getenv("XDG_RUNTIME_DIR");
    if (Runtime && *Runtime && DirectoryExists(Runtime)) return ExcludeTrailingPathDelimiter(Runtime);
    const std::string Dir = GetTempDir() + "/quill-plugin-host-" + std::to_string(::geteuid());
    if (EnsurePrivateDir(Dir, Reason)) return Dir;
    if (Error) *Error = Reason;
    return std::string();
}

std::string TUniqueInstance::SocketPath() const { return FDir + "/" + FKey + ".socket"; }

std::string TUniqueInstance::LockPath() const { return FDir + "/" + FKey + ".lock"; }

bool TUniqueInstance::Start(const std::vector<std::string>& Parameters) {
    std::string Error;
    FDir = RuntimeDir(&Error);
    if (FDir.empty()) {
        HostLog(nullptr, "Single-instance check skipped: " + Error, 1);
        FFirst = true;
        return true;
    }

    // The descriptor must not leak into programs this instance starts (a file manager opened
    // from the tray menu would otherwise keep the lock after this process ended).
    FLockFd = ::open(LockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (FLockFd < 0) {
        HostLog(nullptr, "Single-instance check skipped: cannot open " + LockPath() + ": " +
                             ErrnoText(errno), 1);
        FFirst = true;
        return true;
    }
    if (::flock(FLockFd, LOCK_EX | LOCK_NB) != 0) {
        const int Code = errno;
        ::close(FLockFd);
        FLockFd = -1;
        if (Code != EWOULDBLOCK) {
            HostLog(nullptr, "Single-instance check skipped: cannot lock " + LockPath() + ": " +
                                 ErrnoText(Code), 1);
            FFirst = true;
            return true;
        }
        // Another instance holds the lock: it runs, whether or not it can be reached.
        if (!SendToRunningInstance(Parameters))
            HostLog(nullptr, "The running instance did not take the parameters", 1);
        FFirst = false;
        return false;
    }

    FFirst = true;
    if (!Listen())
        HostLog(nullptr, "Cannot listen for later instances on " + SocketPath(), 1,
                FServer ? FServer->errorString().toStdString() : std::string());
    return true;
}

bool TUniqueInstance::Listen() {
    // A socket left by an instance that was killed: nobody holds the lock, so nobody serves it.
    QLocalServer::removeServer(QString::fromStdString(SocketPath()));
    FServer = new QLocalServer();
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TUniqueInstance::EOnNewConnection);
    return FServer->listen(QString::fromStdString(SocketPath()));
}

bool TUniqueInstance::SendToRunningInstance(const std::vector<std::string>& Parameters) {
    const QString Path = QString::fromStdString(SocketPath());
    QLocalSocket Socket;
    QElapsedTimer Clock;
    Clock.start();
    // The first instance may be between taking the lock and listening: try again for a while.
    while (true) {
        Socket.connectToServer(Path);
        if (Socket.waitForConnected(500)) break;
        Socket.abort();
        if (Clock.elapsed() >= ConnectTimeoutMs) return false;
        QThread::msleep(100);
    }
    Socket.write(EncodeMessage(Parameters));
    if (!Socket.waitForBytesWritten(ConnectTimeoutMs)) return false;
    QByteArray Answer;
    while (Answer.size() < Ack.size() && Clock.elapsed() < 2 * ConnectTimeoutMs) {
        if (!Socket.waitForReadyRead(ConnectTimeoutMs)) break;
        Answer += Socket.readAll();
    }
    Socket.disconnectFromServer();
    return Answer.startsWith(Ack);
}

void TUniqueInstance::EOnNewConnection() {
    while (QLocalSocket* Socket = FServer->nextPendingConnection()) {
        connect(Socket, &QLocalSocket::disconnected, Socket, &QObject::deleteLater);
        connect(Socket, &QLocalSocket::readyRead, this, [this, Socket] { ReadMessage(Socket); });
        // A peer that never completes its message is dropped.
        QPointer<QLocalSocket> Guard(Socket);
        QTimer::singleShot(ConnectTimeoutMs, this, [Guard] {
            if (Guard) Guard->abort();
        });
        if (Socket->bytesAvailable() > 0) ReadMessage(Socket);
    }
}

void TUniqueInstance::ReadMessage(QLocalSocket* Socket) {
    if (Socket->property("done").toBool()) return;
    if (Socket->bytesAvailable() < 4) return;
    const QByteArray Head = Socket->peek(4);
    quint32 Size = 0;
    for (int i = 0; i < 4; ++i) Size = (Size << 8) | static_cast<quint8>(Head[i]);
    if (Size > static_cast<quint32>(MaxMessageSize)) {
        Socket->abort();
        return;
    }
    if (Socket->bytesAvailable() < 4 + static_cast<qint64>(Size)) return;
    Socket->read(4);
    const QByteArray Body = Socket->read(Size);
    Socket->setProperty("done", true);

    QJsonParseError ParseError{};
    const QJsonDocument Doc = QJsonDocument::fromJson(Body, &ParseError);
    if (ParseError.error != QJsonParseError::NoError || !Doc.isArray()) {
        Socket->abort();
        return;
    }
    std::vector<std::string> Parameters;
    for (const QJsonValue& V : Doc.array()) Parameters.push_back(V.toString().toStdString());
    Socket->write(Ack);
    Socket->flush();
    Socket->disconnectFromServer();
    // Delivered from the event loop, after this connection has been answered.
    QTimer::singleShot(0, this, [this, Parameters] { Deliver(Parameters); });
}

void TUniqueInstance::Deliver(const std::vector<std::string>& Parameters) {
    if (FOnOtherInstance) FOnOtherInstance(this, static_cast<int>(Parameters.size()), Parameters);
}
