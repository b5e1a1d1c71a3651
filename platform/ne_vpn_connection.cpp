/*
 * Shows a VPN configuration's status through a replaceable backend and forwards start, stop and
 * disconnect-error queries to it. The tunnel-provider subclass also sends messages to the running
 * packet tunnel. While no backend is bound, the status is Invalid, starting throws, and stopping
 * does nothing. bind swaps the backend and keeps the status-change signal wired to it. Every
 * notification is posted to the main loop rather than emitted inside the call that changed the
 * status.
 */
#include "platform/ne_vpn_connection.h"

#include "platform/ne_vpn_manager.h"
#include "platform/packet_tunnel_client.h"
#include "platform/system_vpn_service.h"

namespace kivo::platform {

NEVPNConnection::NEVPNConnection(NEVPNManager* manager) : manager_(manager) {}

NEVPNConnection::~NEVPNConnection() = default;

VpnConnectionBackend* NEVPNConnection::backend() const {
    return backend_;
}

NEVPNStatus NEVPNConnection::status() const {
    // backend_ is a QPointer, so it reads as null once the backend object is destroyed, and the
    // status then falls back to Invalid.
    return backend_ ? backend_->status() : NEVPNStatus::Invalid;
}

void NEVPNConnection::bind(VpnConnectionBackend* backend) {
    // The status is taken before the swap so the swap itself can be detected. Rebinding between
    // two backends that both report Connected posts nothing. Binding a Connected backend where
    // there was none (Invalid to Connected) posts one notification.
    const NEVPNStatus before = status();
    if (backend_ != backend) {
        if (backend_)
            disconnect(backend_, nullptr, this, nullptr);
        backend_ = backend;
        // One notification per change, posted to the main loop: never inside the call that
        // changed the status. Observers read the status when the notification arrives.
        if (backend)
            connect(backend, &VpnConnectionBackend::statusChanged, this, &NEVPNConnection::announce,
                    Qt::QueuedConnection);
    }
    // The backend's own signal never reports a change that comes only from swapping backends, so
    // that change is announced here.
    if (status() != before)
        QMetaObject::invokeMethod(this, &NEVPNConnection::announce, Qt::QueuedConnection);
}

void NEVPNConnection::announce() {
    emit statusDidChange(this);
}

// This checks only that a backend is bound; the calls in startVPNTunnel can refuse a start for
// other reasons.
void NEVPNConnection::checkStartable() const {
    if (!backend_)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration is not saved"));
}

void NEVPNConnection::startVPNTunnel() {
    startVPNTunnel(QVariantMap());
}

void NEVPNConnection::startVPNTunnel(const QVariantMap& options) {
    checkStartable();
    // If either this call or start throws, supersedeAllBut is never reached. Other sessions are
    // therefore ended only after this start has gone through.
    const VpnConfiguration saved = SystemVpnService::startableConfiguration(*manager_);
    backend_->start(saved, options);
    // The system runs one VPN at a time: the others end, each saying why.
    if (SystemVpnService* service = manager_->service_)
        service->supersedeAllBut(backend_);
}

void NEVPNConnection::fetchLastDisconnectError(
    std::function<void(std::optional<NSError> error)> handler) const {
    // The error is read now, so a session that ends before the handler runs does not change what
    // the handler receives.
    std::optional<NSError> error = backend_ ? backend_->lastDisconnectError() : std::nullopt;
    // invokeMethod needs a non-const context object. Qt drops the queued call if the connection is
    // destroyed first.
    QMetaObject::invokeMethod(
        const_cast<NEVPNConnection*>(this),
        [handler = std::move(handler), error = std::move(error)] { handler(error); },
        Qt::QueuedConnection);
}

void NEVPNConnection::stopVPNTunnel() {
    if (backend_)
        backend_->stop();
}

NETunnelProviderSession::NETunnelProviderSession(NEVPNManager* manager)
    : NEVPNConnection(manager) {}

PacketTunnelClient* NETunnelProviderSession::tunnel() const {
    // This is null when no backend is bound or when the backend is not a PacketTunnelClient.
    return qobject_cast<PacketTunnelClient*>(backend());
}

void NETunnelProviderSession::startTunnel(const QVariantMap& options) {
    startVPNTunnel(options);
}

void NETunnelProviderSession::stopTunnel() {
    stopVPNTunnel();
}

void NETunnelProviderSession::sendProviderMessage(const QByteArray& messageData,
                                                  ResponseHandler responseHandler) {
    // A missing tunnel raises the same error as an unsaved configuration; sendMessage itself
    // refuses tunnels that are not linked and running.
    PacketTunnelClient* client = tunnel();
    if (!client)
        throw NSError(NEVPNError::ConfigurationInvalid,
                      QStringLiteral("the configuration is not saved"));
    client->sendMessage(messageData, std::move(responseHandler));
}

}  // namespace kivo::platform
