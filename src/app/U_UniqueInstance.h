#pragma once
// One running instance per user. The first instance holds a lock file and listens on a local
// socket in the user's runtime folder; a later instance finds the lock taken, hands its
// command-line parameters to the first one through the socket and ends.
//
// The lock is an flock on a file beside the socket: the kernel drops it when its process ends
// in any way (SIGKILL included), so a dead instance never blocks the next start; the socket it
// left behind is removed before the new instance listens.
#include <QObject>
#include <QString>

#include <functional>
#include <string>
#include <vector>

class QLocalServer;
class QLocalSocket;

class TUniqueInstance : public QObject {
    Q_OBJECT
public:
    // Sender, number of parameters and the parameters of the later instance; main thread.
    using TOtherInstanceEvent =
        std::function<void(TUniqueInstance* Sender, int ParamCount, const std::vector<std::string>& Parameters)>;

    // Key names the socket and the lock file inside the runtime folder.
    explicit TUniqueInstance(const std::string& Key = "quill-plugin-host", QObject* Parent = nullptr);
    ~TUniqueInstance() override;

    // Becomes the instance that receives the messages of later instances and returns true, or,
    // when another instance runs, sends it Parameters and returns false. When the guard cannot
    // be set up at all (no usable runtime folder), the reason is logged and the result is true.
    bool Start(const std::vector<std::string>& Parameters);
    bool IsFirstInstance() const { return FFirst; }

    void SetOnOtherInstance(TOtherInstanceEvent Handler) { FOnOtherInstance = std::move(Handler); }

    // The folder of the socket and the lock: $XDG_RUNTIME_DIR, or a folder of this user alone
    // (mode 0700) in the temporary folder when that is not set. Empty, with Error set, when no
    // such folder can be had.
    static std::string RuntimeDir(std::string* Error = nullptr);
    std::string SocketPath() const;
    std::string LockPath() const;

    // How long a later instance tries to reach the first one, in milliseconds.
    static constexpr int ConnectTimeoutMs = 5000;
    // Largest message accepted from a later instance.
    static constexpr int MaxMessageSize = 64 * 1024;

private slots:
    void EOnNewConnection();

private:
    bool SendToRunningInstance(const std::vector<std::string>& Parameters);
    bool Listen();
    void ReadMessage(QLocalSocket* Socket);
    void Deliver(const std::vector<std::string>& Parameters);

    std::string FKey;
    std::string FDir;
    int FLockFd = -1;
    bool FFirst = false;
    QLocalServer* FServer = nullptr;
    TOtherInstanceEvent FOnOtherInstance;
};
