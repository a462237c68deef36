/*
 * Feeds captured audio to a single encoder thread through the task's message queue. QueueAudio
 * copies samples into heap blocks and enqueues a Block struct by value; svc dequeues each, runs
 * ProcessAudio and frees the samples, so whoever dequeues a block owns its samples. The queue is
 * active only while the thread runs: Start activates it before the thread, and Stop deactivates it
 * to end getq, joins the thread, then drains what is left. While deactivated, putq fails and
 * QueueAudio frees the block at once.
 */
#include "client/EncoderThread.h"

#include "client/codec/Codec.h"
#include "client/codec/SpeexEncoder.h"
#include "client/codec/SpeexPreprocessor.h"
#include "core/vqassert.h"

#include <ace/Message_Block.h>

#include <algorithm>
#include <cstring>

using velmoran::client::GetBandModeEncodedFrameSize;
using velmoran::client::GetBandModeFrameSize;
using velmoran::client::SpeexPreprocessor;

EncoderThread::EncoderThread(velmoran::client::SpeexEncoder& encoder,
                             velmoran::client::SpeexPreprocessor& preprocessor)
    : m_listener(nullptr), m_encoder(encoder), m_preprocessor(preprocessor)
{
    // Water marks count bytes, and every message is sizeof(Block) bytes, so the queue holds at
    // most MAX_QUEUED_BLOCKS blocks.
    size_t limit = MAX_QUEUED_BLOCKS * sizeof(Block);
    msg_queue()->high_water_mark(limit);
    msg_queue()->low_water_mark(limit);
    // Nothing is queued while no thread runs.
    msg_queue()->deactivate();
}

EncoderThread::~EncoderThread()
{
    Stop();
    DropQueued();
}

bool EncoderThread::Start(int32_t bandmode, int32_t quality, int32_t complexity)
{
    if (IsRunning())
        return false;
    bool bSuccess = m_encoder.Init(bandmode, quality);
    if (bSuccess)
        m_encoder.SetComplexity(complexity);
    // Clears any complexity change requested before this start.
    m_pendingComplexity.store(-1);
    // The preprocessor is initialised even when the encoder failed, so both are closed below.
    bSuccess = m_preprocessor.Init(bandmode) && bSuccess;
    VQASSERT(bSuccess);
    if (!bSuccess) {
        // Nothing half-started stays behind to refuse the next start.
        m_encoder.Close();
        m_preprocessor.Close();
        return false;
    }
    msg_queue()->activate();
    if (activate(THR_NEW_LWP | THR_JOINABLE, 1) != 0) {
        msg_queue()->deactivate();
        m_encoder.Close();
        m_preprocessor.Close();
        return false;
    }
    return true;
}

bool EncoderThread::Stop()
{
    if (!IsRunning())
        return false;
    // Deactivating wakes getq with -1, which ends svc; wait then joins the thread.
    int ret = msg_queue()->deactivate();
    VQASSERT(ret >= 0);
    wait();
    // Reactivated only so the leftover blocks can be dequeued and freed, then deactivated again so
    // QueueAudio refuses new ones.
    ret = msg_queue()->activate();
    VQASSERT(ret >= 0);
    DropQueued();
    msg_queue()->deactivate();
    m_encoder.Close();
    m_preprocessor.Close();
    return true;
}

void EncoderThread::DropQueued()
{
    ACE_Message_Block* mb = nullptr;
    ACE_Time_Value now(ACE_Time_Value::zero);
    // A zero timeout keeps the drain from blocking.
    while (!msg_queue()->is_empty() && msg_queue()->dequeue_head(mb, &now) != -1) {
        Block block;
        std::memcpy(&block, mb->rd_ptr(), sizeof(block));
        delete[] block.samples;
        mb->release();
    }
}

void EncoderThread::QueueAudio(const int16_t* samples, int32_t count)
{
    if (!samples || count <= 0)
        return;
    Block block;
    block.samples = new int16_t[size_t(count)];
    block.count = count;
    std::memcpy(block.samples, samples, size_t(count) * sizeof(int16_t));
    ACE_Message_Block* mb = new ACE_Message_Block(sizeof(Block));
    std::memcpy(mb->wr_ptr(), &block, sizeof(block));
    mb->wr_ptr(sizeof(block));
    // Never waits: the capture thread must not stall on a slow encoder.
    ACE_Time_Value now(ACE_Time_Value::zero);
    // Fails at once when the queue is full or deactivated; the copy is then freed here.
    if (putq(mb, &now) == -1) {
        delete[] block.samples;
        mb->release();
    }
}

int EncoderThread::svc()
{
    ACE_Message_Block* mb = nullptr;
    while (getq(mb) != -1) {
        Block block;
        std::memcpy(&block, mb->rd_ptr(), sizeof(block));
        mb->release();
        ProcessAudio(block.samples, block.count);
        delete[] block.samples;
    }
    return 0;
}

void EncoderThread::ProcessAudio(int16_t* samples, int32_t count)
{
    int32_t frame = GetBandModeFrameSize(m_encoder.GetBandMode());
    int32_t bytes = GetBandModeEncodedFrameSize(m_encoder.GetBandMode(), m_encoder.GetQuality());
    if (frame <= 0 || bytes <= 0)
        return;
    // Samples short of a whole frame are ignored: count 330 with frame 160 gives 2 frames, 10
    // samples unused.
    int32_t frames = count / frame;
    m_payload.resize(size_t(bytes * frames));

    // Preprocessing runs only when it would change the samples.
    if (m_preprocessor.IsDenoising() || m_preprocessor.IsAGCEnabled() ||
        m_preprocessor.GetGainLevel() != SpeexPreprocessor::GAIN_UNITY) {
        for (int32_t start = 0; start + frame <= count; start += frame)
            m_preprocessor.Preprocess(samples + start);
    }
    // Takes a pending complexity exactly once; -1 means none.
    const int32_t complexity = m_pendingComplexity.exchange(-1);
    if (complexity >= 0)
        m_encoder.SetComplexity(complexity);
    // Receivers split a packet at the table's frame size; a frame the codec
    // makes shorter (quality 0 above narrowband) is padded with zero bits,
    // which the decoder never reads.
    std::fill(m_payload.begin(), m_payload.end(), char(0));
    for (int32_t i = 0; i < frames; ++i)
        m_encoder.Encode(samples + i * frame, m_payload.data() + i * bytes, bytes);

    // Read once, so a listener change during the call cannot split the check from the call; with
    // zero frames the listener gets length 0.
    EncoderListener* listener = m_listener;
    if (listener)
        listener->OnEncodedAudio(m_payload.data(), bytes * frames);
}
