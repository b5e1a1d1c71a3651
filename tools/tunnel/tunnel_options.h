// The command line of kivo-tunnel.
#pragma once

#include <QString>
#include <QStringList>
#include <chrono>
#include <stdexcept>

#include "tools/tunnel/packet_tunnel_provider.h"
#include "tools/tunnel/reply_script.h"

namespace kivo::tunnel {

struct TunnelOptions {
    // The local socket the system's VPN service reaches the extension on.
    QString socketPath;
    PacketTunnelProvider::Timing timing;
    // An extension that never receives its start options ends after this long.
    std::chrono::milliseconds startTimeout{10000};
    ReplyScript replies;
    // Whether clients may change the reply modes at run time (tests only).
    bool testControl = false;
    // Where the accepted start options are recorded (without credentials); empty: nowhere.
    QString startRecordPath;
};

class UsageError : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// Reads the arguments (the program name first); throws UsageError on anything it cannot use.
TunnelOptions parseTunnelOptions(const QStringList& arguments);

}  // namespace kivo::tunnel
