#ifndef VELMORAN_CLIENT_SOUND_TALKINGUSERS_H
#define VELMORAN_CLIENT_SOUND_TALKINGUSERS_H

#include <ace/Task.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

// One user's voice on its way to the listeners of its sound group; a
// record with no samples says the user stopped talking.
struct Talk
{
    int32_t soundGroupID;
    int32_t userID;
    int32_t sampleRate;
    int16_t* samples; // owned by the record
    int32_t count;
};

// Receives the voice of the users of its sound group, on the talking-users
// thread only.
class TalkingListener
{
public:
    virtual void OnTalk(int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count) = 0;
    virtual int32_t GetSoundGroupID() = 0;

protected:
    virtual ~TalkingListener() = default;
};

// A process-wide thread that hands decoded and captured voice to the
// registered listeners, so the audio threads only copy and queue.
class TalkingUsers : public ACE_Task<ACE_MT_SYNCH>
{
public:
    // Records waiting beyond this are dropped at the door.
    static const size_t MAX_WAITING = 100;
    static const size_t QUEUE_BYTES = 1048576;

    static TalkingUsers* Instance();

    bool Start();
    // Ends the thread; records still waiting are dropped.
    bool Stop();
    bool IsRunning();

    void AddListener(TalkingListener* listener);
    void RemoveListener(TalkingListener* listener);
    size_t GetListenerCount();

    // Called on the audio threads: queues a copy of the samples for the
    // listeners of `soundGroupID`, never waiting.
    void Post(int32_t soundGroupID, int32_t userID, int32_t sampleRate, const int16_t* samples, int32_t count);

    int svc() override;

private:
    TalkingUsers();
    ~TalkingUsers() override;

    void Dispatch(const Talk& talk);
    void DropQueued();

    std::recursive_mutex m_listenerLock;
    std::recursive_mutex m_postLock;
    std::set<TalkingListener*> m_listeners;
    // The listener being called, under the listener lock: a removal waits
    // for that listener's call only, so a listener that waits for another
    // thread (a host window's) cannot hold up everybody else's removal.
    TalkingListener* m_calling = nullptr;
    std::thread::id m_callingThread;
    std::condition_variable_any m_callEnded;
    std::multiset<int32_t> m_soundGroups;
    bool m_running; // under the post lock
};

#endif
