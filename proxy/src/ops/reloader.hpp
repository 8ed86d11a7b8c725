#pragma once

#include "config/settings.hpp"
#include "config/settings_source.hpp"
#include "ops/access_log.hpp"

#include <functional>
#include <string>
#include <vector>

namespace inflight::proxy {

/// What SIGHUP does: the logs are reopened by name (after log rotation renamed them), and the
/// command line and its config file are read and checked again. Settings that pass replace the
/// running ones for new requests; those that need a restart keep their running value, and a
/// file that fails the check changes nothing. Either way the error log says what was not
/// applied. The service manager hears `RELOADING=1`, then `READY=1`.
class Reloader {
public:
    /// Moves the public listener to `where`, opening it before the old one closes; throws an
    /// exception whose message says why it could not.
    using Relisten = std::function<void(const Endpoint& where)>;

    /// `relisten` is null when the listening socket is the service manager's: a changed
    /// `listen` is then left alone.
    Reloader(std::vector<std::string> args, SettingsSource& source, const AccessLog& log,
             Relisten relisten);

    /// A part of the proxy that a reload rebuilds from the new settings (the origin servers, the
    /// fleet's members). Given the running and the new settings, it readies what the new ones
    /// need (names resolved, say) and yields what applies them, or null when nothing of its own
    /// changed. It throws an exception saying why it cannot, which fails the whole reload: the
    /// running settings are kept, and no part is applied.
    using Part = std::function<std::function<void()>(const Settings& running, const Settings& next)>;

    /// Before the first reload.
    void add_part(Part part);

    /// On the thread that handles the signal; one at a time.
    void reload();

private:
    void apply(Settings loaded);

    std::vector<Part> parts_;
    std::vector<std::string> args_;
    SettingsSource& source_;
    const AccessLog& log_;
    Relisten relisten_;
};

}  // namespace inflight::proxy
