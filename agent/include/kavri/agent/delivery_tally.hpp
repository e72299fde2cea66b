// The host's bookkeeping of complete deliveries: which catalog files a receiver has been
// sent in full, and when they make up the whole catalog. A receive page asks for one file
// per Select, and a receiver that reconnects after a lost connection asks only for the files
// it still misses, so a complete delivery is reached over several Selects and sessions. Only
// files sent to one and the same receiver (the certificate the session opening pinned) add
// up; a part of the catalog never counts.
#pragma once

#include <cstdint>
#include <string_view>

#include <kavri/agent/catalog.hpp>
#include <kavri/agent/progress.hpp>

namespace kavri::agent {

// A session with the receiver of certificate fingerprint `receiver` begins: what earlier
// sessions sent to that same receiver still counts; another receiver, or one whose
// fingerprint is not known (empty), starts from nothing.
void delivery_begin_session(DeliveryTally& t, std::string_view receiver);

// The file of catalog entry `entry_id` reached the receiver whole.
void delivery_note_file(DeliveryTally& t, std::uint64_t entry_id);

// After a Select was served: whether it makes a complete delivery. A Select that asked for
// the whole catalog and had every file of it delivered (`whole_select`) is one; otherwise the
// first time every entry of the catalog as it stands is ready and was sent to this receiver.
// Lock order: the tally, then the catalog's entries.
bool delivery_completed(DeliveryTally& t, LiveCatalog& catalog, bool whole_select);

}  // namespace kavri::agent
