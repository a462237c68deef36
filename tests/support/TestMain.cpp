#include <ace/Init_ACE.h>
#include <gtest/gtest.h>

#include "support/CrashTrace.h"
#include "support/PrivateSharedMemory.h"
#include "support/SoundPlugins.h"

#include <csignal>

int main(int argc, char** argv)
{
    crashtrace::Install();
    MakePrivateSharedMemory();
    ACE::init();
    // A peer that closes first must not kill the test program.
    signal(SIGPIPE, SIG_IGN);
    KeepSoundPluginsLoaded();
    testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    ACE::fini();
    return result;
}
