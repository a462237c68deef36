/*
 * Exercises the sound tab against the fake engine. It checks that the device lists carry their ids
 * as item data, and it checks each slider's range and starting position. It also covers what Init
 * Sound passes to the launch call, which controls lock once sound is initialized, the two-step hot
 * key capture, and the voice-activation box and level slider.
 */
#include <gtest/gtest.h>

#include "events/include/KivVoIPMessages.h"
#include "handheld/CevrolaTestSupport.h"

class SoundDlgTest : public CevrolaTest
{
protected:
    CSoundDlg& Page() { return m_dlg->m_soundDlg; }
    int Position(int id) { return static_cast<int>(SendMessageW(Item(Page(), id), TBM_GETPOS, 0, 0)); }
    std::pair<int, int> Range(int id)
    {
        return {static_cast<int>(SendMessageW(Item(Page(), id), TBM_GETRANGEMIN, 0, 0)),
                static_cast<int>(SendMessageW(Item(Page(), id), TBM_GETRANGEMAX, 0, 0))};
    }
};

TEST_F(SoundDlgTest, DevicesAreListedWithTheirIdsAndTheSlidersSet)
{
    Fake().inputDevices = {{4, L"mic"}, {9, L"line"}};
    Fake().outputDevices = {{6, L"speaker"}};
    Open();
    EXPECT_EQ(Items(Item(Page(), IDC_INPUT_DEVICES)), (std::vector<std::wstring>{L"mic", L"line"}));
    // Item data holds the device id, so row 1 ("line") gives 9 rather than its index.
    EXPECT_EQ(SendMessageW(Item(Page(), IDC_INPUT_DEVICES), CB_GETITEMDATA, 1, 0), 9);
    EXPECT_EQ(SendMessageW(Item(Page(), IDC_OUTPUT_DEVICES), CB_GETCURSEL, 0, 0), 0);
    EXPECT_EQ(Range(IDC_QUALITY), std::make_pair(1, 10));
    EXPECT_EQ(Position(IDC_QUALITY), 2);
    // The encoder takes 0 to 5: the slider cannot offer more.
    EXPECT_EQ(Range(IDC_COMPLEXITY), std::make_pair(0, 5));
    EXPECT_EQ(Position(IDC_COMPLEXITY), 2);
    EXPECT_EQ(Range(IDC_VOICE_LEVEL), std::make_pair(0, 20));
    AfxUserSlide(Item(Page(), IDC_COMPLEXITY), 9);
    // Sliding to 9 is clamped to the range maximum of 5, and that 5 is the value the encoder later
    // receives.
    EXPECT_EQ(Position(IDC_COMPLEXITY), 5);

    Fake().calls.clear();
    Click(Page(), IDC_RATE_32KHZ);
    Click(Page(), IDC_INIT_SOUND);
    // Input 4 and output 6 are the ids in the first row of each list, the rows the page selects by
    // default, and 32000 comes from the 32 kHz button.
    EXPECT_EQ(Fake().CallsTo("KIV_LaunchSoundSystem"),
              std::vector<std::string>{"KIV_LaunchSoundSystem(7,3,4,6,32000,2,0)"});
    EXPECT_EQ(Fake().CallsTo("KIV_SetEncoderComplexity"), std::vector<std::string>{"KIV_SetEncoderComplexity(7,5)"});
}

TEST_F(SoundDlgTest, EmptyDeviceListsLaunchWithNoDeviceIds)
{
    Open();
    // With nothing listed, both device ids go out as -1 and the rate stays at its default of 8000.
    Click(Page(), IDC_INIT_SOUND);
    EXPECT_EQ(Fake().CallsTo("KIV_LaunchSoundSystem"),
              std::vector<std::string>{"KIV_LaunchSoundSystem(7,3,-1,-1,8000,2,0)"});
}

TEST_F(SoundDlgTest, WhileInitializedTheDevicesAndQualityAreLockedButComplexityIsNot)
{
    Open();
    Fake().soundInitialized = true;
    Page().UpdatePage();
    for (int id : {IDC_INPUT_DEVICES, IDC_OUTPUT_DEVICES, IDC_QUALITY})
        EXPECT_FALSE(IsWindowEnabled(Item(Page(), id))) << id;
    EXPECT_TRUE(IsWindowEnabled(Item(Page(), IDC_COMPLEXITY)));
    EXPECT_EQ(Text(Item(Page(), IDC_INIT_SOUND)), L"Shutdown Sound");
    Fake().calls.clear();
    Click(Page(), IDC_INIT_SOUND);
    EXPECT_TRUE(Fake().Called("KIV_ShutdownSoundSystem"));
    EXPECT_FALSE(Fake().Called("KIV_LaunchSoundSystem"));
    // Complexity is still sent, even though this click shuts sound down instead of launching it.
    EXPECT_TRUE(Fake().Called("KIV_SetEncoderComplexity"));
}

TEST_F(SoundDlgTest, RegisterCapturesTheNextKeyThenRegistersIt)
{
    Open();
    Click(Page(), IDC_REGISTER);
    EXPECT_EQ(Fake().CallsTo("KIV_UnregisterHotKey"), std::vector<std::string>{"KIV_UnregisterHotKey(7,1)"});
    EXPECT_EQ(Fake().CallsTo("KIV_InstallTestHook").size(), 1u);
    EXPECT_FALSE(Fake().Called("KIV_RegisterHotKey"));

    // A key-down message for key 116 (lParam 1) is answered with 1 and shown as the captured key,
    // but the hook stays installed until the matching release (lParam 0).
    EXPECT_EQ(SendMessageW(Page().m_hWnd, WM_KIVVOIP_TESTKEYTOGGLE, 116, 1), 1);
    EXPECT_EQ(Text(Item(Page(), IDC_HOTKEY)), L"116");
    EXPECT_FALSE(Fake().Called("KIV_RemoveTestHook"));
    SendMessageW(Page().m_hWnd, WM_KIVVOIP_TESTKEYTOGGLE, 116, 0);
    EXPECT_TRUE(Fake().Called("KIV_RemoveTestHook"));

    Click(Page(), IDC_REGISTER);
    // The second click, with a key captured, registers hot key 1 with the captured 116 as its last
    // argument.
    EXPECT_EQ(Fake().CallsTo("KIV_RegisterHotKey"), std::vector<std::string>{"KIV_RegisterHotKey(7,1,0,0,0,0,116)"});
}

TEST_F(SoundDlgTest, VoiceActivationFollowsTheBoxAndTheLevelFollowsTheSlider)
{
    Open();
    Click(Page(), IDC_VOICE_ACTIVATED);
    Click(Page(), IDC_VOICE_ACTIVATED);
    EXPECT_EQ(Fake().CallsTo("KIV_EnableVoiceActivation"),
              (std::vector<std::string>{"KIV_EnableVoiceActivation(7,1)", "KIV_EnableVoiceActivation(7,0)"}));
    AfxUserSlide(Item(Page(), IDC_VOICE_LEVEL), 12);
    EXPECT_EQ(Fake().CallsTo("KIV_SetVoiceActivationLevel").back(), "KIV_SetVoiceActivationLevel(7,12)");
}
