#ifndef VELMORAN_CORE_STREAMHANDLER_H
#define VELMORAN_CORE_STREAMHANDLER_H

#include <ace/SOCK_Stream.h>
#include <ace/Svc_Handler.h>
#include <ace/Synch_Traits.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

// The owner of one TCP connection. Called on the reactor's thread.
class StreamListener
{
public:
    virtual void OnOpened() = 0;
    // The connection has ended and its handler is gone: never use it again.
    virtual void OnClosed() = 0;
    // Set keep to false to end the connection.
    virtual void OnReceive(const char* data, int len, bool& keep) = 0;
    // Everything queued has been sent; more may be queued from here.
    virtual void OnSendReady() {}
    // Takes bytes from the socket itself instead of the handler's read
    // (moving them on without a copy, say): the bytes taken, 0 at the
    // connection's end, -1 with errno (EAGAIN: nothing there now), or
    // RECEIVE_AS_USUAL for the handler's read and OnReceive.
    static constexpr ssize_t RECEIVE_AS_USUAL = -2;
    virtual ssize_t ReceiveFromSocket(ACE_HANDLE /*socket*/, bool& /*keep*/) { return RECEIVE_AS_USUAL; }
    // True while the listener still works through bytes it took earlier:
    // nothing is read meanwhile, so the peer's bytes wait in the socket.
    virtual bool IsReceivePaused() const { return false; }

protected:
    ~StreamListener() = default;
};

// One TCP connection on a reactor: reads into one buffer of its own and
// writes from a bounded outgoing queue without ever blocking. When both
// directions have closed it reports OnClosed and deletes itself.
class StreamHandler : public ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>
{
public:
    using Base = ACE_Svc_Handler<ACE_SOCK_Stream, ACE_MT_SYNCH>;

    // The default read per reactor pass; SetRecvBufferSize changes it.
    static constexpr size_t RECV_BUFFER_SIZE = 0x10000;
    // SendData refuses data while the queue holds this much.
    static constexpr size_t MAX_QUEUED_BYTES = 0x100000;

    explicit StreamHandler(ACE_Reactor* reactor = nullptr);
    ~StreamHandler() override;

    // ACE's allocation (which marks a handler as deleting itself), kept out
    // of line: inlined, GCC takes its char-array pairing for a mismatch.
    static void* operator new(size_t size);
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;
    static void operator delete(void* p);
    static void operator delete(void* p, const std::nothrow_t&) noexcept;

    // Called by the acceptor or connector once the connection is made.
    int open(void* arg = nullptr) override;

    virtual void SetListener(StreamListener* listener);

    // The most one read takes, from the next read on (a bulk transfer pays
    // its per-pass costs less often with more). On the reactor's thread.
    void SetRecvBufferSize(size_t size);

    // One read a reactor pass, however full it came back, so that a peer
    // that keeps its socket full never holds the reactor from the other
    // handles. Off by default: the read is repeated at once.
    void SetOneReadPerPass(bool on) { m_bOneReadPerPass = on; }
    // Packs queued data into shared blocks of PACKED_BLOCK_SIZE, so that the
    // queue's limit counts what it really holds rather than a block of
    // bookkeeping for every small line. Only for a handler whose SendData
    // is called on its reactor's thread alone.
    static constexpr size_t PACKED_BLOCK_SIZE = 0x1000;
    void SetPackedOutput(bool on) { m_bPackedOutput = on; }
    // Leaves asking for the writing of queued data to the owner, who calls
    // Flush when it is to go out: a line queued for every user then goes
    // out over several passes rather than in one long one that holds up
    // every answer behind it.
    void SetOwnerFlush(bool on) { m_bOwnerFlush = on; }
    // Has what is queued written as the socket takes it. On the reactor's thread.
    void Flush();
    // The memory the outgoing queue holds: its blocks' buffers and their
    // bookkeeping.
    size_t GetQueuedFootprint();

    // Queues a copy of the data. `timeout` is ACE's absolute deadline for a
    // full queue; pass &ACE_Time_Value::zero never to wait. 0 when queued,
    // -1 when refused (queue full, connection not open): nothing is queued then.
    // May be called from any thread.
    int SendData(const char* data, int len, const ACE_Time_Value* timeout);

    // Sends up to `count` bytes from `file`'s current position, which moves
    // on by what went, straight from the page cache: no copy, no queue.
    // Only while nothing is queued, on the reactor's thread. Returns the
    // bytes sent; 0 at the end of the file; -1 with errno EAGAIN when the
    // socket takes no more now. After bytes sent or EAGAIN, OnSendReady
    // follows once the socket can take more. Any other errno: sendfile
    // failed and nothing went, so the data may go by SendData.
    ssize_t SendFile(ACE_HANDLE file, size_t count);
    // Sends up to `len` bytes straight from the caller's buffer, with no
    // copy into the queue; what did not go stays the caller's. The same
    // rules and answers as SendFile, except that any other errno means the
    // connection has failed.
    ssize_t SendDirect(const char* data, size_t len);

    // Stops or resumes reading: a paused connection's bytes wait in its
    // socket and cost the reactor nothing meanwhile. Close() resumes it, so
    // that the end is seen. On the reactor's thread.
    void PauseReading(bool pause);

    // Ends the connection. The socket is shut down, not released: the
    // reactor then sees the end and runs the usual close path, and the
    // descriptor goes with the handler, so no other socket can take its
    // number while the reactor still knows it. Safe from inside a callback.
    bool Close();

    uint64_t GetBytesSent() const { return m_nBytesSent; }
    uint64_t GetBytesReceived() const { return m_nBytesReceived; }
    void ResetBytesSent() { m_nBytesSent = 0; }

    int handle_input(ACE_HANDLE handle) override;
    int handle_output(ACE_HANDLE handle) override;
    int handle_close(ACE_HANDLE handle, ACE_Reactor_Mask mask) override;
    int handle_timeout(const ACE_Time_Value& now, const void* act) override;
    int handle_exception(ACE_HANDLE handle) override;

protected:
    enum
    {
        DIRECTION_READ = 1,
        DIRECTION_WRITE = 2
    };

    // One read for the listener: 0 or 1 (more is likely there) to go on,
    // -1 at the connection's end.
    int Receive();
    // After a direct send: asks for OnSendReady and keeps errno.
    ssize_t AfterDirectSend(ssize_t n, int error);
    // Copies into the tail block when it has room; false when it has not.
    bool AppendToTail(const char* data, size_t len);
    // Frees everything still queued for sending.
    void DiscardQueuedData();
    // Makes sure handle_output runs once the socket can take more.
    void ScheduleOutput();

    std::atomic<uint64_t> m_nBytesSent;
    std::atomic<uint64_t> m_nBytesReceived;
    std::atomic<bool> abort_;
    std::atomic<int> m_nDirections;
    std::atomic<StreamListener*> m_pListener;
    std::unique_ptr<char[]> m_pRecvBuffer;
    size_t m_nRecvBufferSize;
    // Applied before the next read, never under a listener still reading
    // the current buffer.
    size_t m_nRecvBufferWanted;
    // A SendFile caller waits for OnSendReady: keep the write event.
    bool m_bSendReadyWanted;
    // Queued blocks handed to one sendmsg.
    static const int SEND_GATHER = 64;
    // Bytes of the head block already sent. The block stays in the queue
    // until it is all out, so a sender on another thread can never crowd
    // it out of the queue.
    size_t m_nHeadSent;
    // Set by Close(): the next read ends the connection.
    std::atomic<bool> m_bClosing;
    bool m_bOneReadPerPass = false;
    bool m_bPackedOutput = false;
    bool m_bReadPaused = false;
    bool m_bOwnerFlush = false;
};

#endif
