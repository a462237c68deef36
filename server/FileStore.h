#ifndef VELMORAN_SERVER_FILESTORE_H
#define VELMORAN_SERVER_FILESTORE_H

#include "core/CmdError.h"
#include "core/IDGenerator.h"
#include "server/ServerFileTransfer.h"
#include "server/ServerPointers.h"

#include <ace/FILE_IO.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace velmoran {
namespace server {

// The files of the files root and the transfers registered for them: the
// registrations with what binds each to its owner, the disk reserved for
// uploads under way, and the stored files that no channel names. It knows
// no user and no channel tree: the node asks it under its lock, with the
// ids, addresses and channels it holds.
class FileStore
{
public:
    typedef std::chrono::steady_clock Clock;

    // What ties a registration to its owner beyond its record: the address
    // it was made from, the one transfer connection serving it, its age,
    // and for an upload the channel whose quota holds its size.
    struct Binding
    {
        std::string address;
        int connectionid = 0;
        Clock::time_point registered;
        std::weak_ptr<ServerChannel> channel;
        // The start, or the last byte its connection moved.
        Clock::time_point moved;
        // Bytes of the file moved by now, and where the rate is measured
        // from: the start, or the last check that found it fast enough.
        int64_t position = 0;
        Clock::time_point rateStart;
        int64_t rateStartPosition = 0;
        // When its connection started it, and for an upload the bytes of
        // the disk it holds: its size at first, then what its measured rate
        // needs (ReserveAhead).
        Clock::time_point started;
        int64_t reserved = 0;
    };
    // Stored files ("data_*.dat") of the files root that no channel names.
    struct UnreferencedFiles
    {
        std::vector<std::string> names; // sorted
        int64_t bytes = 0;
    };

    // A transfer under way moves at least this, averaged over the user
    // timeout (or the rest of its file, if less): a trickle would hold its
    // registration and an upload's reservation for as long as it trickles.
    static const int64_t MIN_BYTES_PER_SECOND = 1024;
    // Once an upload has run RESERVE_MEASURE_SECONDS (or the user timeout,
    // if shorter), it holds the bytes it has written and what it moves in
    // RESERVE_AHEAD_SECONDS at its rate so far, up to its size: a slow
    // upload of the whole room leaves the rest of the room to others.
    static constexpr int RESERVE_MEASURE_SECONDS = 5;
    static constexpr int RESERVE_AHEAD_SECONDS = 60;

    explicit FileStore(int maxTransferID);

    // Sums byte counts without wrapping.
    static int64_t AddSaturated(int64_t a, int64_t b);

    // --- Data files: only ever regular files right in the files root ---
    static std::string DataFilePath(const std::string& filesroot, const std::string& name);
    // Never follows a link; an open for reading does not wait for a writer.
    static bool OpenDataFile(ACE_FILE_IO& file, const std::string& path, int flags);
    // An upload's temporary file, always a new one.
    static bool CreateUploadFile(ACE_FILE_IO& file, const std::string& path);
    static bool CanReadDataFile(const std::string& path);
    // Moves an uploaded file to a new "data_<n>.dat" of the files root
    // that `isUsed` does not know, never replacing a file there.
    static CmdError StoreUploadedFile(const std::string& localfile, const std::string& filesroot,
                                      const std::function<bool(const std::string&)>& isUsed,
                                      std::string& internalname);

    // --- Registrations ---
    // A free transfer id, 0 when none is left.
    int NewTransferID() { return m_transferIDs.GetID(); }
    // Registers `transfer` under its id, made from `address`; an upload
    // reserves its size in `channel` and in all.
    void Add(const ServerFileTransfer& transfer, const std::string& address, const ServerChannelPtr& channel);
    // Drops a registration, its reservation, and gives its id back.
    void Remove(int transferid);
    const ServerFileTransfer* Find(int transferid) const;
    Binding* FindBinding(int transferid);
    bool IsRegistered(int transferid) const { return m_transfers.count(transferid) != 0; }
    size_t GetRegistrationCount() const { return m_transfers.size(); }
    int CountRegistrations(int userid) const;
    // The sizes of the registered uploads into `channel`, all of them for none.
    int64_t ReservedUploadBytes(const ServerChannelPtr& channel) const;
    // The connection serving `transferid` starts it now.
    void Started(int transferid, int connectionid, Clock::time_point now);
    // The connection serving `transferid` has moved `position` bytes of the
    // file by `now`; false for no such registration.
    bool Moved(int transferid, int64_t position, Clock::time_point now);
    // The reservation each upload started at least `measure` ago needs at
    // its rate so far, by transfer id.
    std::map<int, int64_t> ReserveAhead(Clock::time_point now, std::chrono::seconds measure) const;
    // Makes the upload `transferid` hold `bytes` of the disk.
    void Reserve(int transferid, int64_t bytes);
    // Registrations served by `connectionid` other than `except`.
    std::vector<int> ServedBy(int connectionid, int except) const;
    // What a departing connection holds: what it serves and the unserved
    // registrations it made.
    std::vector<int> HeldBy(int userid) const;
    // Registrations left unused for `unused` (or whose connection is gone,
    // as `connected` says), those whose connection moved no byte as long,
    // and those that moved less than MIN_BYTES_PER_SECOND over at least
    // `unused` (their binding still says from where and when). Those fast
    // enough are measured again from now.
    void FindExpired(Clock::time_point now, std::chrono::seconds unused, const std::function<bool(int)>& connected,
                     std::vector<int>& expired, std::vector<int>& stalled, std::vector<int>& slow);

    // --- Stored files no channel names ---
    // Looks for them in `filesroot`, all the others being `referenced`.
    UnreferencedFiles FindUnreferencedFiles(const std::string& filesroot, const std::set<std::string>& referenced);
    UnreferencedFiles GetUnreferencedFiles() const;
    int64_t GetUnreferencedBytes() const { return m_nUnreferencedBytes; }
    // Now and then, on the timer: those removed by hand stop counting.
    void RecheckUnreferencedFiles(const std::string& filesroot);

private:
    IDGenerator m_transferIDs;
    std::map<int, ServerFileTransfer> m_transfers;
    std::map<int, Binding> m_bindings;
    // Open registrations by user, and the bytes of the registered uploads
    // in all and by channel: what the caps and quotas count.
    std::map<int, int> m_userRegistrations;
    int64_t m_nReservedUploadBytes = 0;
    std::map<std::weak_ptr<ServerChannel>, int64_t, std::owner_less<std::weak_ptr<ServerChannel>>>
        m_channelReservations;
    std::map<std::string, int64_t> m_unreferencedFiles;
    int64_t m_nUnreferencedBytes = 0;
    int m_nUnreferencedCheckTicks = 0;
};

} // namespace server
} // namespace velmoran

#endif
