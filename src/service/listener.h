#pragma once

// The daemon's service endpoint: a listening Unix-domain socket that stands for the
// Mach service, its connections and the delegate that decides which are accepted.

#include "platform/error.h"
#include "platform/settings.h"
#include "platform/unique_fd.h"
#include "service/peer.h"
#include "service/xpc_service.h"

#include <memory>
#include <optional>
#include <string_view>

namespace quillmoor {

// Names an interface set on a connection.
struct XPCInterface {
    std::string_view protocol;

    template<typename Protocol>
    static XPCInterface interfaceWithProtocol();
};

template<>
inline XPCInterface XPCInterface::interfaceWithProtocol<LEDaemonXPCProtocol>() { return { "LEDaemonXPCProtocol" }; }
template<>
inline XPCInterface XPCInterface::interfaceWithProtocol<LECorvaneXPCProtocol>() { return { "LECorvaneXPCProtocol" }; }

// One accepted socket and what the delegate equips it with.
class XPCConnection {
public:
    XPCConnection(UniqueFd socket, PeerIdentity peer) : m_socket(std::move(socket)), m_peer(std::move(peer)) {}

    pid_t processIdentifier() const { return m_peer.pid; }
    const PeerIdentity& peer() const { return m_peer; }
    int socket() const { return m_socket.get(); }

    // An XPCInterface is one string_view: cheaper to pass by value than by reference.
    // cppcheck-suppress passedByValue
    void setExportedInterface(XPCInterface interface) { m_exported_interface = interface; }
    void setExportedObject(std::unique_ptr<LEDaemonXPCProtocol> object) { m_exported_object = std::move(object); }
    // cppcheck-suppress passedByValue
    void setRemoteObjectInterface(XPCInterface interface) { m_remote_interface = interface; }
    void resume() { m_resumed = true; }

    const std::optional<XPCInterface>& exportedInterface() const { return m_exported_interface; }
    LEDaemonXPCProtocol* exportedObject() const { return m_exported_object.get(); }
    const std::optional<XPCInterface>& remoteObjectInterface() const { return m_remote_interface; }
    bool resumed() const { return m_resumed; }

    // Sends the challenge, then serves frames one after another until the peer goes
    // away or breaks the transport's rules. Runs on the connection's own thread.
    void serve();

private:
    UniqueFd m_socket;
    PeerIdentity m_peer;
    std::optional<XPCInterface> m_exported_interface;
    std::unique_ptr<LEDaemonXPCProtocol> m_exported_object;
    std::optional<XPCInterface> m_remote_interface;
    bool m_resumed { false };
};

class XPCListener;

class LEDaemonListenerDelegate {
public:
    explicit LEDaemonListenerDelegate(const Settings& settings) : m_settings(settings) {}

    bool shouldAcceptNewConnection(XPCListener& listener, XPCConnection& connection);

private:
    const Settings& m_settings;
};

class XPCListener {
public:
    // The socket that the service manager passed, or one bound at the settings' path.
    static ErrorOr<XPCListener> initWithMachServiceName(const Settings& settings);
    explicit XPCListener(UniqueFd socket) : m_socket(std::move(socket)) {}

    void setDelegate(LEDaemonListenerDelegate* delegate) { m_delegate = delegate; }
    // Accepts connections for the life of the process, each served on its own thread.
    [[noreturn]] void resume();
    int socket() const { return m_socket.get(); }

private:
    UniqueFd m_socket;
    LEDaemonListenerDelegate* m_delegate { nullptr };
};

}
