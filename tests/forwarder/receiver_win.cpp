/*
 * Runs the receiver script under Node.js and exchanges lines with it over a loopback connection
 * that the script opens. The constructor listens, passes its port on the command line, accepts one
 * connection and closes the listener, so a finished object has its channel. From then on the
 * connection stands for the process: reads gather bytes in a buffer that is handed out by whole
 * lines, and a read that finds the connection ended makes running() false.
 */
#include "tests/forwarder/receiver.h"

#include <winsock2.h>

#include <QtCore/QDir>

#include <stdexcept>
#include <string>

namespace forwardertest {
namespace {

// Node.js is Linux's own: Wine starts it, but neither hands it pipes nor sees it end. It
// connects back to a loopback port instead and ends when that connection closes.
class ConnectedReceiver final : public ReceiverProcess {
public:
    explicit ConnectedReceiver(const QStringList& options)
    {
        // Started once for the process and never cleaned up, so no socket outlives Winsock.
        static const bool started = [] {
            WSADATA data;
            return WSAStartup(MAKEWORD(2, 2), &data) == 0;
        }();
        if (!started)
            throw std::runtime_error("cannot start Winsock");
        const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        // The address still has port 0, which lets the system pick a free one; getsockname then
        // tells which, so receivers running side by side do not collide.
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener, 1) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            closesocket(listener);
            throw std::runtime_error("cannot listen for the receiver");
        }
        // Started only once the listener is up, so an early connection waits in its queue until
        // accept.
        startNode(ntohs(address.sin_port), listener, options);
        // accept alone could block for ever. After 10 s without a connection the member stays
        // INVALID_SOCKET and the check below throws.
        if (waitReadable(listener, 10000))
            connection = accept(listener, nullptr, nullptr);
        closesocket(listener);
        if (connection == INVALID_SOCKET)
            throw std::runtime_error("the receiver did not connect");
    }
    ~ConnectedReceiver() override
    {
        if (connection != INVALID_SOCKET)
            closesocket(connection);
    }

    void writeLine(const QByteArray& line) override
    {
        const QByteArray bytes = line + '\n';
        for (int sent = 0; sent < bytes.size() && connection != INVALID_SOCKET;) {
            // send may take only part of the bytes: if 4 of 10 go out, the next call starts at
            // offset 4.
            const int now = send(connection, bytes.constData() + sent, bytes.size() - sent, 0);
            if (now <= 0)
                return;
            sent += now;
        }
    }
    QList<QByteArray> readLines(int waitMs) override
    {
        // Reads at most once a call, and only when no whole line is buffered. Of "ab\ncd", "ab" is
        // returned and "cd" stays until its line end comes.
        if (!buffer.contains('\n') && open && waitReadable(connection, waitMs)) {
            char chunk[65536];
            const int got = recv(connection, chunk, sizeof(chunk), 0);
            // 0 means that the other end has closed, a negative value an error; either ends
            // reading for good.
            if (got > 0)
                buffer.append(chunk, got);
            else
                open = false;
        }
        QList<QByteArray> lines;
        for (int end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n')) {
            lines << buffer.left(end);
            buffer.remove(0, end + 1);
        }
        return lines;
    }
    bool running() const override { return open; }

private:
    static void startNode(int port, SOCKET listener, const QStringList& options)
    {
        // The options are joined by spaces without quotes, so none may contain a space. Port 5000
        // gives --control=5000.
        std::wstring command = QStringLiteral("\"%1\" \"%2\" --control=%3 %4")
                                   .arg(QDir::toNativeSeparators(QStringLiteral(ZEM_TEST_NODE)),
                                        QStringLiteral(ZEM_TEST_RECEIVER))
                                   .arg(port)
                                   .arg(options.join(QLatin1Char(' ')))
                                   .toStdWString();
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION started = {};
        // CreateProcessW may write into its command line, hence the modifiable buffer.
        if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                            &startup, &started)) {
            closesocket(listener);
            throw std::runtime_error("cannot start node");
        }
        // Wine gives a Linux program no process handle and leaves garbage for its thread
        // handle (QProcess::startDetached would close that, and with it a handle of ours).
        if (started.hProcess) {
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        }
    }

    static bool waitReadable(SOCKET socket, int waitMs)
    {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(socket, &set);
        // 1500 ms becomes 1 s and 500000 microseconds. A closed connection counts as readable too,
        // which lets recv report it.
        timeval timeout = {waitMs / 1000, (waitMs % 1000) * 1000};
        return select(0, &set, nullptr, nullptr, &timeout) == 1;
    }

    SOCKET connection = INVALID_SOCKET;
    QByteArray buffer;
    bool open = true;
};

} // namespace

std::unique_ptr<ReceiverProcess> ReceiverProcess::start(const QStringList& options)
{
    return std::make_unique<ConnectedReceiver>(options);
}

} // namespace forwardertest
