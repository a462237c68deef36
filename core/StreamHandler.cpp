#include "core/StreamHandler.h"

#include "core/vqassert.h"

#include <ace/OS_NS_errno.h>
#include <ace/OS_NS_sys_socket.h>
#include <ace/Reactor.h>

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

StreamHandler::StreamHandler(ACE_Reactor* reactor)
    : Base(nullptr, nullptr, reactor)
    , m_nBytesSent(0)
    , m_nBytesReceived(0)
    , abort_(false)
    , m_nDirections(0)
    , m_pListener(nullptr)
    , m_pRecvBuffer(new char[RECV_BUFFER_SIZE])
    , m_nRecvBufferSize(RECV_BUFFER_SIZE)
    , m_nRecvBufferWanted(RECV_BUFFER_SIZE)
    , m_bSendReadyWanted(false)
    , m_nHeadSent(0)
    , m_bClosing(false)
{
    msg_queue()->high_water_mark(MAX_QUEUED_BYTES);
    msg_queue()->low_water_mark(MAX_QUEUED_BYTES);
}

StreamHandler::~StreamHandler()
{
    if (m_pListener)
        VQFAIL("m_pListener == 0");
}

void* StreamHandler::operator new(size_t size)
{
    return Base::operator new(size);
}

void* StreamHandler::operator new(size_t size, const std::nothrow_t& tag) noexcept
{
    return Base::operator new(size, tag);
}

void StreamHandler::operator delete(void* p)
{
    Base::operator delete(p);
}

void StreamHandler::operator delete(void* p, const std::nothrow_t& tag) noexcept
{
    Base::operator delete(p, tag);
}

int StreamHandler::open(void* arg)
{
    int result = Base::open(arg);
    if (result == -1 || !reactor())
        return result;

    peer().enable(ACE_NONBLOCK);
    m_bClosing = false;
    m_nDirections = DIRECTION_READ | DIRECTION_WRITE;
    int ret2 = reactor()->register_handler(this, ACE_Event_Handler::READ_MASK | ACE_Event_Handler::WRITE_MASK);
    if (ret2 < 0)
        VQFAIL("ret2 >= 0");

    if (StreamListener* listener = m_pListener)
        listener->OnOpened();
    return result;
}

void StreamHandler::SetListener(StreamListener* listener)
{
    m_pListener = listener;
}

void StreamHandler::SetRecvBufferSize(size_t size)
{
    if (size > 0)
        m_nRecvBufferWanted = size;
}

int StreamHandler::SendData(const char* data, int len, const ACE_Time_Value* timeout)
{
    if (len < 0 || (len > 0 && !data))
        return -1;

    // A tail block means a queue not yet sent, so the handler is still
    // registered for writing: nothing to ask of the reactor.
    if (m_bPackedOutput && len > 0 && m_nDirections != 0 && AppendToTail(data, static_cast<size_t>(len)))
        return 0;
    // Packed, the limit is the memory held, bookkeeping included.
    if (m_bPackedOutput && GetQueuedFootprint() >= MAX_QUEUED_BYTES)
        return -1;
    const size_t capacity = m_bPackedOutput ? std::max(static_cast<size_t>(len), PACKED_BLOCK_SIZE)
                                            : static_cast<size_t>(len);
    ACE_Message_Block* block = new ACE_Message_Block(capacity);
    if (len > 0 && block->copy(data, static_cast<size_t>(len)) < 0)
    {
        VQFAIL("ret>=0");
        block->release();
        return -1;
    }

    if (get_handle() == ACE_INVALID_HANDLE)
        VQFAIL("handler.get_handle() != ACE_INVALID_HANDLE");
    ACE_Reactor* r = reactor();
    if (!r)
        VQFAIL("handler.reactor()");

    if (m_nDirections == 0)
    {
        block->release();
        return -1;
    }
    // The queue takes a deadline it may change; keep the caller's intact.
    ACE_Time_Value deadline;
    if (timeout)
        deadline = *timeout;
    if (putq(block, timeout ? &deadline : nullptr) == -1)
    {
        block->release();
        return -1;
    }

    if (abort_)
        VQFAIL("!handler.abort_");
    if (!m_bOwnerFlush)
        ScheduleOutput();
    return 0;
}

void StreamHandler::Flush()
{
    if (m_nDirections != 0 && get_handle() != ACE_INVALID_HANDLE && !msg_queue()->is_empty())
        ScheduleOutput();
}

bool StreamHandler::AppendToTail(const char* data, size_t len)
{
    ACE_Message_Queue_Reverse_Iterator<ACE_MT_SYNCH> blocks(*msg_queue());
    ACE_Message_Block* tail = nullptr;
    if (blocks.next(tail) != 1 || tail == nullptr || tail->space() < len)
        return false;
    if (tail->copy(data, len) < 0)
        return false;
    // The queue counts lengths as blocks come in; this one grew inside.
    msg_queue()->message_length(msg_queue()->message_length() + len);
    return true;
}

size_t StreamHandler::GetQueuedFootprint()
{
    // A block, its data block and a heap header for each of their three allocations.
    static const size_t BLOCK_OVERHEAD = sizeof(ACE_Message_Block) + sizeof(ACE_Data_Block) + 3 * 16;
    return msg_queue()->message_bytes() + msg_queue()->message_count() * BLOCK_OVERHEAD;
}

ssize_t StreamHandler::SendFile(ACE_HANDLE file, size_t count)
{
    if (!msg_queue()->is_empty() || m_nDirections == 0 || get_handle() == ACE_INVALID_HANDLE)
    {
        errno = EBUSY;
        return -1;
    }
    // The socket is non-blocking, so a full socket answers EAGAIN at once;
    // SIGPIPE is ignored by the process, so a gone peer answers EPIPE.
    const ssize_t n = ::sendfile(get_handle(), file, nullptr, count);
    return AfterDirectSend(n, errno);
}

ssize_t StreamHandler::SendDirect(const char* data, size_t len)
{
    if (!msg_queue()->is_empty() || m_nDirections == 0 || get_handle() == ACE_INVALID_HANDLE)
    {
        errno = EBUSY;
        return -1;
    }
    const ssize_t n = ACE_OS::send(get_handle(), data, len, MSG_NOSIGNAL);
    return AfterDirectSend(n, errno);
}

ssize_t StreamHandler::AfterDirectSend(ssize_t n, int error)
{
    if (n > 0)
        m_nBytesSent += static_cast<uint64_t>(n);
    if (n > 0 || error == EAGAIN || error == EWOULDBLOCK)
    {
        // The caller goes on from OnSendReady: one pass sends a bounded
        // share, so other connections keep their turn.
        m_bSendReadyWanted = true;
        ScheduleOutput();
    }
    errno = error == EWOULDBLOCK ? EAGAIN : error;
    return n;
}

void StreamHandler::ScheduleOutput()
{
    ACE_Reactor* r = reactor();
    if (!r)
        return;

    // Both calls take the reactor's lock, which the reactor thread holds
    // while handle_output runs: a handle_output that saw an empty queue has
    // dropped its write registration before we look, so we put it back.
    int mask = r->mask_ops(this, ACE_Event_Handler::NULL_MASK, ACE_Reactor::GET_MASK);
    if (mask != -1 && (mask & ACE_Event_Handler::WRITE_MASK))
        return;
    int Ret = r->register_handler(this, ACE_Event_Handler::WRITE_MASK);
    if (Ret < 0)
    {
        VQFAIL("Ret>=0");
        if (abort_)
            VQFAIL("!handler.abort_");
    }
}

void StreamHandler::PauseReading(bool pause)
{
    ACE_Reactor* r = reactor();
    if (pause == m_bReadPaused || r == nullptr || !(m_nDirections & DIRECTION_READ))
        return;
    // A resume registers again rather than adding to the mask: the select
    // reactor forgets the range of a handle left with no event once a
    // higher one goes, and adding to its mask then fails (the connection
    // would never be read again, nor see its end).
    const int result = pause ? r->mask_ops(this, ACE_Event_Handler::READ_MASK, ACE_Reactor::CLR_MASK)
                             : r->register_handler(this, ACE_Event_Handler::READ_MASK);
    if (result != -1)
        m_bReadPaused = pause;
    else
        VQFAIL("PauseReading");
}

bool StreamHandler::Close()
{
    m_bClosing = true;
    PauseReading(false);
    ACE_HANDLE handle = get_handle();
    if (handle == ACE_INVALID_HANDLE)
        return false;
    return ACE_OS::shutdown(handle, ACE_SHUTDOWN_BOTH) == 0;
}

int StreamHandler::handle_input(ACE_HANDLE)
{
    if (abort_)
        VQFAIL("!abort_");
    if (get_handle() == ACE_INVALID_HANDLE)
        return -1;

    if (m_nRecvBufferWanted != m_nRecvBufferSize)
    {
        m_pRecvBuffer.reset(new char[m_nRecvBufferWanted]);
        m_nRecvBufferSize = m_nRecvBufferWanted;
    }
    if (!m_bClosing)
    {
        const int result = Receive();
        if (result >= 0)
            return result;
    }

    // The end of the connection: close the writing side here (handle_close
    // with the write mask), the reading side through our -1. A listener may
    // have paused reading in this very read: registered for writing alone,
    // the handler would leave the reactor whole with the writing side, and
    // the reactor's close of the reading side would never come (no
    // OnClosed, the descriptor held).
    PauseReading(false);
    if (m_nDirections & DIRECTION_WRITE)
    {
        int ret = reactor()->remove_handler(this, ACE_Event_Handler::WRITE_MASK);
        if (ret < 0)
            VQFAIL("ret>=0");
    }
    return -1;
}

int StreamHandler::Receive()
{
    StreamListener* listener = m_pListener;
    bool keep = true;
    if (listener && listener->IsReceivePaused())
        return 0;
    if (listener)
    {
        const ssize_t taken = listener->ReceiveFromSocket(get_handle(), keep);
        if (taken != StreamListener::RECEIVE_AS_USUAL)
        {
            if (taken > 0)
                m_nBytesReceived += static_cast<uint64_t>(taken);
            if (taken < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
                return keep ? 0 : -1;
            return taken > 0 && keep ? 0 : -1;
        }
    }
    const ssize_t n = peer().recv(m_pRecvBuffer.get(), m_nRecvBufferSize);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN))
        return 0;
    if (n <= 0)
        return -1;
    m_nBytesReceived += static_cast<uint64_t>(n);
    if (!listener)
    {
        // Nobody to take the data: end the connection for good rather than
        // leave it half closed.
        VQFAIL("0");
        return -1;
    }
    listener->OnReceive(m_pRecvBuffer.get(), static_cast<int>(n), keep);
    if (!keep)
        return -1;
    return static_cast<size_t>(n) == m_nRecvBufferSize && !m_bOneReadPerPass ? 1 : 0;
}

int StreamHandler::handle_output(ACE_HANDLE)
{
    if (abort_)
        VQFAIL("!abort_");
    if (get_handle() == ACE_INVALID_HANDLE)
        return 0;

    ACE_Time_Value noWait(ACE_Time_Value::zero);
    // The queued blocks (mostly one line each) go out many to a system
    // call. An empty queue is asked first: a peek at one waits on its
    // condition, a system call for a connection that has sent everything.
    while (!msg_queue()->is_empty())
    {
        iovec parts[SEND_GATHER];
        int count = 0;
        size_t wanted = 0;
        {
            ACE_Message_Queue_Iterator<ACE_MT_SYNCH> blocks(*msg_queue());
            ACE_Message_Block* block = nullptr;
            for (; count < SEND_GATHER && blocks.next(block) == 1; blocks.advance())
            {
                // Only the head may be partly sent.
                const size_t skip = count == 0 ? m_nHeadSent : 0;
                parts[count++] = iovec{block->rd_ptr() + skip, block->length() - skip};
                wanted += block->length() - skip;
            }
        }
        ssize_t n = 0;
        if (wanted > 0)
        {
            msghdr message = msghdr();
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<size_t>(count);
            // A peer that is gone must end the connection, not the process.
            n = ACE_OS::sendmsg(get_handle(), &message, MSG_NOSIGNAL);
        }
        if (n < 0 && errno != EWOULDBLOCK && errno != EAGAIN && errno != ETIME)
        {
            ACE_Message_Block* block = nullptr;
            if (getq(block, &noWait) != -1)
                block->release();
            m_nHeadSent = 0;
            if (m_nDirections & DIRECTION_READ)
            {
                int ret = reactor()->remove_handler(this, ACE_Event_Handler::READ_MASK);
                if (ret < 0)
                    VQFAIL("ret>=0");
            }
            return -1;
        }
        if (n < 0)
            break;
        m_nBytesSent += static_cast<uint64_t>(n);
        // Blocks that went whole leave the queue; a part sent stays counted.
        size_t sent = static_cast<size_t>(n);
        for (int i = 0; i < count; ++i)
        {
            if (sent < parts[i].iov_len)
            {
                m_nHeadSent += sent;
                break;
            }
            sent -= parts[i].iov_len;
            ACE_Message_Block* block = nullptr;
            if (getq(block, &noWait) != -1)
                block->release();
            m_nHeadSent = 0;
        }
        if (static_cast<size_t>(n) < wanted)
            break; // the socket takes no more now
    }

    if (msg_queue()->is_empty())
    {
        m_bSendReadyWanted = false;
        if (StreamListener* listener = m_pListener)
            listener->OnSendReady();
    }
    if (msg_queue()->is_empty() && !m_bSendReadyWanted)
    {
        // With reading paused, writing is the handler's only event: removing
        // it would take the handler out of the reactor altogether.
        int ret = m_bReadPaused
                      ? reactor()->mask_ops(this, ACE_Event_Handler::WRITE_MASK, ACE_Reactor::CLR_MASK)
                      : reactor()->remove_handler(this, ACE_Event_Handler::WRITE_MASK | ACE_Event_Handler::DONT_CALL);
        if (ret < 0)
            VQFAIL("ret>=0");
    }
    return 0;
}

int StreamHandler::handle_close(ACE_HANDLE, ACE_Reactor_Mask mask)
{
    if (abort_)
        VQFAIL("!abort_");

    int closed = 0;
    if (mask & ACE_Event_Handler::WRITE_MASK)
        closed |= DIRECTION_WRITE;
    if (mask & ACE_Event_Handler::READ_MASK)
        closed |= DIRECTION_READ;
    if ((m_nDirections.fetch_and(~closed) & ~closed) != 0)
        return 0;

    StreamListener* listener = m_pListener.exchange(nullptr);
    if (listener)
        listener->OnClosed();
    abort_ = true;
    destroy();
    return 0;
}

int StreamHandler::handle_timeout(const ACE_Time_Value&, const void*)
{
    VQFAIL("0");
    return -1;
}

int StreamHandler::handle_exception(ACE_HANDLE)
{
    VQFAIL("0");
    return -1;
}

void StreamHandler::DiscardQueuedData()
{
    msg_queue()->flush();
    m_nHeadSent = 0;
}
