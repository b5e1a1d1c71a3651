#include "host/feature_flags.h"

namespace kivo::host {

namespace {

Value textList(const QStringList& texts) {
    Value::List list;
    for (const QString& text : texts)
        list.emplace_back(text);
    return Value(std::move(list));
}

}  // namespace

QStringList FeatureFlags::ikev2List() {
    return {QStringLiteral("ikev2")};
}

QStringList FeatureFlags::wireGuardList() {
    return {QStringLiteral("wireguard")};
}

QStringList FeatureFlags::proxyList() {
    return {QStringLiteral("shadowsocks"), QStringLiteral("vless_reality"),
            QStringLiteral("hysteria2")};
}

FeatureFlags::FeatureFlags(platform::InfoDictionary info) : info_(std::move(info)) {}

bool FeatureFlags::wireGuard() const {
    return info_.isYes(QString::fromLatin1(kWireGuardKey));
}

bool FeatureFlags::amneziaWG() const {
    return wireGuard() && info_.isYes(QString::fromLatin1(kAmneziaWGKey));
}

bool FeatureFlags::proxy() const {
    return info_.isYes(QString::fromLatin1(kProxyKey));
}

bool FeatureFlags::ikev2() const {
    return info_.isYes(QString::fromLatin1(kIkev2Key));
}

bool FeatureFlags::packetTunnelAccepts(const QString& protocol) const {
    if (wireGuardList().contains(protocol))
        return wireGuard();
    if (proxyList().contains(protocol))
        return proxy();
    return false;
}

Value FeatureFlags::protocols() const {
    QStringList offered;
    if (ikev2())
        offered += ikev2List();
    if (wireGuard())
        offered += wireGuardList();
    if (proxy())
        offered += proxyList();
    return textList(offered);
}

Value FeatureFlags::packetTunnelProtocols() const {
    QStringList offered;
    if (wireGuard())
        offered += wireGuardList();
    if (proxy())
        offered += proxyList();
    return textList(offered);
}

Value FeatureFlags::ikev2Protocols() const {
    return textList(ikev2() ? ikev2List() : QStringList());
}

Value FeatureFlags::platformInfo() const {
    QStringList transports;
    if (wireGuard()) {
        transports << QStringLiteral("wireguard");
        if (amneziaWG())
            transports << QStringLiteral("amneziawg_3_1");
    }
    Value::Map info;
    info.emplace_back(Value("wireguard_transports"), textList(transports));
    return Value(std::move(info));
}

Value FeatureFlags::routingCapabilities() const {
    Value::Map capabilities;
    const Value::List protocols = packetTunnelProtocols().toList();
    for (const Value& protocol : protocols) {
        Value::Map support;
        support.emplace_back(Value("apps"), Value(false));
        support.emplace_back(Value("cidr"), Value(true));
        capabilities.emplace_back(protocol, Value(std::move(support)));
    }
    return Value(std::move(capabilities));
}

}  // namespace kivo::host
