// A stand-in for the flat client library that records every call and answers
// from state the test sets, so the pages can be driven without an engine.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "flat/include/KivVoIPCE.h"

struct FakeChannel
{
    LONG parentID;
    std::wstring name;
    std::wstring path;
};

struct FakeFile
{
    LONG fileID;
    std::wstring name;
};

struct FakeDevice
{
    LONG deviceID;
    std::wstring name;
};

struct FakeEngine
{
    std::vector<std::string> calls;  // "KIV_Connect(host,10300,10301,0,0)"
    bool initSucceeds = true;
    LONG instance = 7;
    bool connected = false;
    bool connecting = false;
    bool authorized = false;
    bool soundInitialized = false;
    LONG myChannelID = 0;
    std::map<LONG, FakeChannel> channels;
    std::map<LONG, std::wstring> users;
    // Each channel's members as the engine holds them.
    std::map<LONG, std::vector<LONG>> members;
    std::map<LONG, std::vector<FakeFile>> files;
    std::vector<FakeDevice> inputDevices;
    std::vector<FakeDevice> outputDevices;
    bool recvFileSucceeds = true;
    bool sendFileSucceeds = true;
    // What KIV_GetPendingEventCount answers: events of the batch still to come.
    LONG pendingEvents = 0;

    void Reset() { *this = FakeEngine(); }
    // The calls whose name starts with prefix, in order.
    std::vector<std::string> CallsTo(const std::string& name) const;
    bool Called(const std::string& name) const { return !CallsTo(name).empty(); }
};

FakeEngine& Fake();
// The engine's text for an error number, as the fake answers it.
std::wstring FakeErrorText(LONG error);
