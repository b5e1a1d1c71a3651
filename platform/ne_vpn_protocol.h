// Protocol configurations of VPN configurations: the system's IPsec and IKEv2 clients and the
// tunnel-provider (packet tunnel extension) kind. Plain records, copied when a configuration is
// saved or loaded, as the system copies them.
#pragma once

#include <QByteArray>
#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

namespace kivo::platform {

class NEVPNProtocol {
public:
    virtual ~NEVPNProtocol() = default;

    QString serverAddress;
    QString username;
    // Persistent reference of the keychain item that holds the password.
    QByteArray passwordReference;
    bool disconnectOnSleep = false;
    bool includeAllNetworks = false;
    bool excludeLocalNetworks = false;
    bool enforceRoutes = false;

    virtual std::shared_ptr<NEVPNProtocol> copy() const = 0;
    // The stored form, and back (none for an unknown or damaged form).
    virtual nlohmann::ordered_json toJson() const;
    static std::shared_ptr<NEVPNProtocol> fromJson(const nlohmann::ordered_json& json);

protected:
    NEVPNProtocol() = default;
    NEVPNProtocol(const NEVPNProtocol&) = default;
    NEVPNProtocol& operator=(const NEVPNProtocol&) = default;
    bool readCommon(const nlohmann::ordered_json& json);
};

enum class NEVPNIKEAuthenticationMethod { None, Certificate, SharedSecret };

// The system's IPsec (IKEv1) client.
class NEVPNProtocolIPSec : public NEVPNProtocol {
public:
    NEVPNProtocolIPSec() = default;

    NEVPNIKEAuthenticationMethod authenticationMethod = NEVPNIKEAuthenticationMethod::None;
    bool useExtendedAuthentication = false;
    QString localIdentifier;
    QString remoteIdentifier;
    QByteArray sharedSecretReference;

    std::shared_ptr<NEVPNProtocol> copy() const override;
    nlohmann::ordered_json toJson() const override;

protected:
    NEVPNProtocolIPSec(const NEVPNProtocolIPSec&) = default;
    bool readIPSec(const nlohmann::ordered_json& json);
    friend class NEVPNProtocol;
};

// The system's IKEv2 client.
class NEVPNProtocolIKEv2 : public NEVPNProtocolIPSec {
public:
    NEVPNProtocolIKEv2() = default;

    bool disableMOBIKE = false;
    bool enablePFS = false;

    std::shared_ptr<NEVPNProtocol> copy() const override;
    nlohmann::ordered_json toJson() const override;

private:
    NEVPNProtocolIKEv2(const NEVPNProtocolIKEv2&) = default;
    friend class NEVPNProtocol;
};

// A packet tunnel run by a provider extension.
class NETunnelProviderProtocol : public NEVPNProtocol {
public:
    NETunnelProviderProtocol() = default;

    QString providerBundleIdentifier;
    // Settings handed to the extension; none when the configuration has none.
    std::optional<nlohmann::ordered_json> providerConfiguration;

    std::shared_ptr<NEVPNProtocol> copy() const override;
    nlohmann::ordered_json toJson() const override;

private:
    NETunnelProviderProtocol(const NETunnelProviderProtocol&) = default;
    friend class NEVPNProtocol;
};

}  // namespace kivo::platform
