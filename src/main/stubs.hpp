#pragma once

// What start-up calls but whose work belongs to later issues. Each keeps the name and the signature
// start-up calls and logs one WARN line when it starts, so that a missing feature is visible rather
// than silent; work that lands removes its entry here. Still owed: the scheduled GeoIP update, the
// background traceroute and the exchange with the sync server (the sync loop itself runs).

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "geoipupdate/geoip_updater.hpp"
#include "periodic/sync_loop.hpp"
#include "signature/signature_store.hpp"
#include "sync/sync_client.hpp"
#include "threat_intel/geoip.hpp"

namespace corvantide::main {

boost::asio::awaitable<void> geoip_update_task(std::shared_ptr<geoipupdate::GeoIpUpdater>);
boost::asio::awaitable<void> traceroute_task(std::shared_ptr<db::Database>, std::shared_ptr<threat_intel::GeoIp>);

// Every exchange fails with a reason saying it is not built yet, so the sync loop reports each attempt.
periodic::SyncExchange sync_exchange(std::shared_ptr<sync::SyncClient>, std::shared_ptr<signature::SignatureStore>,
                                     std::shared_ptr<db::Database>);

}  // namespace corvantide::main
