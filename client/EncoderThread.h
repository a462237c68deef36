#ifndef VELMORAN_CLIENT_ENCODERTHREAD_H
#define VELMORAN_CLIENT_ENCODERTHREAD_H

#include <ace/Task.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace velmoran {
namespace client {
class SpeexEncoder;
class SpeexPreprocessor;
}
}

// Receives each encoded packet payload, on the encoder thread.
class EncoderListener
{
public:
    virtual void OnEncodedAudio(const char* data, int32_t len) = 0;

protected:
    virtual ~EncoderListener() = default;
};

// Takes the Speex work off the capture thread: captured blocks of one
// packet's samples are queued, and one thread applies the gain and the
// preprocessor, encodes the frames into one payload and hands it on.
class EncoderThread : public ACE_Task<ACE_MT_SYNCH>
{
public:
    // Blocks waiting at most; more are dropped (about 80 s of voice).
    static const size_t MAX_QUEUED_BLOCKS = 2048;

    EncoderThread(velmoran::client::SpeexEncoder& encoder, velmoran::client::SpeexPreprocessor& preprocessor);
    ~EncoderThread() override;

    // Set while stopped; called on the encoder thread.
    void SetListener(EncoderListener* listener) { m_listener = listener; }
    EncoderListener* GetListener() const { return m_listener; }

    // Initialises the encoder and the preprocessor and starts the thread.
    bool Start(int32_t bandmode, int32_t quality, int32_t complexity);
    // Ends the thread; blocks still queued are dropped unencoded.
    bool Stop();
    bool IsRunning() { return thr_count() > 0; }

    // Copies the samples (a whole number of frames) and queues them without
    // waiting; when the queue is full or stopped they are lost.
    void QueueAudio(const int16_t* samples, int32_t count);

    int svc() override;

private:
    struct Block
    {
        int16_t* samples;
        int32_t count;
    };

    void ProcessAudio(int16_t* samples, int32_t count);
    void DropQueued();

    std::atomic<EncoderListener*> m_listener;
    velmoran::client::SpeexEncoder& m_encoder;
    velmoran::client::SpeexPreprocessor& m_preprocessor;
    std::vector<char> m_payload;
};

#endif
