// The settings profile over zarvel.ini in temporary MMBASE directories.
#include <zarvel/profile.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The fields are name, type, byte offset in the profile's record, and default. Offset 0 belongs to
// ZarvelOpenDialogEverytimeKey, so these keys start at 4. A string default is a pointer carried in
// an intptr_t.
ProfileKey authorKey = {"Author", PROFILE_KEY_STRING, 4, reinterpret_cast<intptr_t>("nobody")};
ProfileKey qualityKey = {"CompressionQuality", PROFILE_KEY_INTEGER, 8, 75};
ProfileKey commentKey = {"Comment", PROFILE_KEY_STRING, 12, reinterpret_cast<intptr_t>("")};
ProfileKey* keyList[] = {&authorKey, &qualityKey, &commentKey};
constexpr LONG kKeys = 3;
constexpr char kApp[] = "TEST";

// Gives each test its own root with two empty directories and at most one profile, so no settings
// carry over from one test to the next.
class ProfileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name into this array, so it cannot be a string literal.
        char tmpl[] = "/tmp/zvrt-profile-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        dirA = root / "a";
        dirB = root / "b";
        fs::create_directory(dirA);
        fs::create_directory(dirB);
        // Only the first directory is searched unless a test sets MMBASE itself before opening.
        setMmbase(dirA.string());
    }

    void TearDown() override
    {
        // profile may be null here, after close() or a failed open. It is closed before its
        // directory is removed.
        ZarvelCloseProfile(profile);
        unsetenv("MMBASE");
        // With an error code, a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    static void setMmbase(const std::string& value) { setenv("MMBASE", value.c_str(), 1); }

    // Closes the current profile first, so a second call acts as a reopen and takes new undo
    // values. The member takes the result even when it is null, so the old handle cannot be closed
    // twice.
    ProfileHandle* open()
    {
        ZarvelCloseProfile(profile);
        profile = ZarvelOpenProfile(kApp, keyList, kKeys);
        return profile;
    }

    // Clears the member so that TearDown does not close the same handle again. Tests call this
    // before they look for the file on disk.
    void close()
    {
        EXPECT_NE(ZarvelCloseProfile(profile), 0u);
        profile = nullptr;
    }

    // Copies the text at once, because the returned pointer leads to a buffer that the next string
    // read overwrites.
    std::string stringValue(ProfileKey* key)
    {
        return reinterpret_cast<const char*>(ZarvelProfGetValue(profile, key));
    }

    // Stores text as it is, the way a person editing the file would.
    void storeRaw(const char* key, const char* text)
    {
        // Goes round ZarvelProfPutValue, so an integer key can be given text that is not a number.
        // It needs an open profile for its hini.
        ASSERT_NE(PrfWriteProfileString(profile->hini, kApp, key, text), 0u);
    }

    fs::path root, dirA, dirB;
    ProfileHandle* profile = nullptr;
};

TEST_F(ProfileTest, NoMmbaseNoProfile)
{
    unsetenv("MMBASE");
    EXPECT_EQ(open(), nullptr);
    // Closing null counts as success.
    EXPECT_EQ(ZarvelCloseProfile(nullptr), 1u);
}

TEST_F(ProfileTest, MissingFileIsCreatedInFirstDirectory)
{
    // Directories are separated by semicolons. Neither holds a file yet, so the first one receives
    // it.
    setMmbase(dirA.string() + ";" + dirB.string());
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(stringValue(&authorKey), "nobody");
    ASSERT_NE(ZarvelProfPutValue(profile, &authorKey, reinterpret_cast<intptr_t>("someone")), 0);
    close();
    EXPECT_TRUE(fs::exists(dirA / "zarvel.ini"));
    EXPECT_FALSE(fs::exists(dirB / "zarvel.ini"));
}

TEST_F(ProfileTest, FileInSecondDirectoryIsUsed)
{
    // b is the only directory at first, so the file is made there. In the second half a comes
    // earlier in the list but has no file, and the existing one in b must win.
    setMmbase(dirB.string());
    ASSERT_NE(open(), nullptr);
    ASSERT_NE(ZarvelProfPutValue(profile, &authorKey, reinterpret_cast<intptr_t>("from b")), 0);
    close();

    setMmbase(dirA.string() + ";" + dirB.string());
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(stringValue(&authorKey), "from b");
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetUndoValue(profile, &authorKey)), "from b");
    close();
    EXPECT_FALSE(fs::exists(dirA / "zarvel.ini"));
}

TEST_F(ProfileTest, IntegerTextIsParsedAsDecimal)
{
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(ZarvelProfGetValue(profile, &qualityKey), 75) << "missing key reads as its default";
    // Leading blanks and one sign are accepted and parsing stops at the first character that is
    // not a digit, so "0x10" gives 0. Text without digits gives 0 and not the default 75. Values
    // out of range are clamped to the 32-bit limits.
    struct Case {
        const char* stored;
        LONG expected;
    } cases[] = {
        {"12abc", 12},      {"abc12", 0},          {"-34", -34},           {"  7", 7},
        {"+5", 5},          {"-", 0},              {"0x10", 0},            {"2147483647", INT32_MAX},
        {"99999999999", INT32_MAX}, {"-2147483648", INT32_MIN}, {"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases) {
        // There is no reopen between storing and reading: ZarvelProfGetValue must see the text as
        // it is now, not as it was at open.
        storeRaw(qualityKey.keyName, c.stored);
        EXPECT_EQ(ZarvelProfGetValue(profile, &qualityKey), c.expected) << '"' << c.stored << '"';
    }
}

TEST_F(ProfileTest, IntegersRoundTripAsDecimalText)
{
    ASSERT_NE(open(), nullptr);
    // INT32_MIN has no positive counterpart in 32 bits, so it catches a conversion that negates
    // first and adds the sign afterwards.
    for (LONG v : {0, 1, -1, 100, INT32_MIN, INT32_MAX}) {
        ASSERT_NE(ZarvelProfPutValue(profile, &qualityKey, v), 0);
        EXPECT_EQ(ZarvelProfGetValue(profile, &qualityKey), v);
        char buf[32] = {};
        // Reads the stored text past the integer parser. The empty default would make a missing
        // key differ from each expected number.
        PrfQueryProfileString(profile->hini, kApp, qualityKey.keyName, "", buf, sizeof(buf));
        EXPECT_EQ(std::string(buf), std::to_string(v));
    }
}

TEST_F(ProfileTest, UndoValueIsTheValueAtOpen)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_NE(ZarvelProfPutValue(profile, &qualityKey, 90), 0);
    ASSERT_NE(ZarvelProfPutValue(profile, &authorKey, reinterpret_cast<intptr_t>("new author")), 0);
    EXPECT_EQ(ZarvelProfGetValue(profile, &qualityKey), 90);
    // Nothing was stored at open, so the undo value is the default 75, and the later put of 90
    // does not touch it.
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &qualityKey), 75);
    EXPECT_EQ(stringValue(&authorKey), "new author");
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetUndoValue(profile, &authorKey)), "nobody");

    // Reopening takes a new snapshot, so the values just put become the undo values.
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &qualityKey), 90);
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetUndoValue(profile, &authorKey)), "new author");
    // valueOffset counts bytes and values has 4-byte elements: offset 8 is values[2].
    EXPECT_EQ(profile->values[qualityKey.valueOffset / 4], 90);
}

TEST_F(ProfileTest, StringValuesShareOneBuffer)
{
    ASSERT_NE(open(), nullptr);
    ASSERT_NE(ZarvelProfPutValue(profile, &commentKey, reinterpret_cast<intptr_t>("a comment")), 0);
    intptr_t first = ZarvelProfGetValue(profile, &authorKey);
    intptr_t second = ZarvelProfGetValue(profile, &commentKey);
    // The second read has overwritten the first, so a caller that needs both strings must copy one
    // before reading the other.
    EXPECT_EQ(first, second);
    EXPECT_STREQ(reinterpret_cast<const char*>(first), "a comment");
    // Another profile, under another name, still returns the same address, so the buffer does not
    // belong to a handle. Nothing is stored under "OTHER", so the default text is copied into it.
    ProfileHandle* other = ZarvelOpenProfile("OTHER", keyList, kKeys);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(ZarvelProfGetValue(other, &authorKey), first);
    EXPECT_STREQ(reinterpret_cast<const char*>(first), "nobody");
    // The fixture closes only its own profile member.
    ZarvelCloseProfile(other);
}

TEST_F(ProfileTest, LongStoredTextIsCutToTheBuffer)
{
    ASSERT_NE(open(), nullptr);
    const std::string longText(3000, 'x');
    storeRaw(authorKey.keyName, longText.c_str());
    // One byte of the buffer is kept for the terminating NUL.
    EXPECT_EQ(stringValue(&authorKey), longText.substr(0, PROFILE_VALUE_BUFSIZE - 1));
    // The undo copy is made at open, so the long text must be reopened to show that the copy is
    // cut at the same length.
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(std::strlen(reinterpret_cast<const char*>(ZarvelProfGetUndoValue(profile, &authorKey))),
              (size_t)PROFILE_VALUE_BUFSIZE - 1);
}

TEST_F(ProfileTest, DefaultsAndTheGlobalKey)
{
    // Defaults come from the key alone, so no profile is needed, and a string default is returned
    // as the key's own pointer.
    EXPECT_EQ(ZarvelProfGetDefaultValue(nullptr, &qualityKey), 75);
    EXPECT_EQ(ZarvelProfGetDefaultValue(nullptr, &authorKey), authorKey.defaultValue);
    EXPECT_STREQ(ZarvelOpenDialogEverytimeKey.keyName, "OpenDialogEverytime");
    EXPECT_EQ(ZarvelOpenDialogEverytimeKey.keyType, PROFILE_KEY_INTEGER);
    EXPECT_EQ(ZarvelOpenDialogEverytimeKey.valueOffset, 0u);
    EXPECT_EQ(ZarvelOpenDialogEverytimeKey.defaultValue, 0);

    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &qualityKey), 75);
    // This key is not in keyList, yet it has an undo value: opening a profile reads it as well,
    // into the slot at offset 0.
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &ZarvelOpenDialogEverytimeKey), 0);
    storeRaw("OpenDialogEverytime", "1");
    ASSERT_NE(open(), nullptr);
    EXPECT_EQ(profile->values[0], 1) << "the global key is read under the profile's own name";
    EXPECT_EQ(ZarvelProfGetValue(profile, &ZarvelOpenDialogEverytimeKey), 1);
}

TEST_F(ProfileTest, KeysOfOtherTypesAreSkipped)
{
    // Type 2 is neither string nor integer. Reading, writing and undo all answer 0, while the
    // default is still returned as 5.
    ProfileKey odd = {"Odd", 2, 4, 5};
    ProfileKey* list[] = {&odd};
    profile = ZarvelOpenProfile(kApp, list, 1);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(ZarvelProfGetValue(profile, &odd), 0);
    EXPECT_EQ(ZarvelProfPutValue(profile, &odd, 3), 0);
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &odd), 0);
    EXPECT_EQ(ZarvelProfGetDefaultValue(profile, &odd), 5);
}

TEST_F(ProfileTest, KeyListWithBadOffsetsStaysInsideTheRecord)
{
    // Each entry after the first breaks the layout in its own way: a second string at offset 4, an
    // integer on that same slot, an offset of 4000 beyond the record, and a null pointer that is
    // included in the count of 5.
    ProfileKey first = {"First", PROFILE_KEY_STRING, 4, reinterpret_cast<intptr_t>("one")};
    ProfileKey sameSlot = {"Second", PROFILE_KEY_STRING, 4, reinterpret_cast<intptr_t>("two")};
    ProfileKey intOnString = {"Third", PROFILE_KEY_INTEGER, 4, 3};
    ProfileKey farAway = {"Far", PROFILE_KEY_STRING, 4000, reinterpret_cast<intptr_t>("far")};
    ProfileKey* list[] = {&first, &sameSlot, &intOnString, &farAway, nullptr};
    profile = ZarvelOpenProfile(kApp, list, 5);
    ASSERT_NE(profile, nullptr);
    // The first key to claim a slot keeps it; the two later keys at offset 4 do not replace "one".
    EXPECT_STREQ(reinterpret_cast<const char*>(ZarvelProfGetUndoValue(profile, &first)), "one");
    // Without a slot there is no undo value, but the current value needs only the name and the
    // default, so it still reads as "far".
    EXPECT_EQ(ZarvelProfGetUndoValue(profile, &farAway), 0);
    EXPECT_EQ(stringValue(&farAway), "far");
    close();
}

// A directory path of exactly `length` bytes below root.
fs::path directoryOfLength(const fs::path& root, size_t length)
{
    fs::create_directories(root);
    std::string path = root.string();
    while (path.size() < length) {
        // Parts stay at 200 bytes or less because file systems limit the length of one name. The
        // extra 1 is the slash. From 20 bytes to 222, a part of 200 would leave 1 byte, enough for
        // a slash only, so it becomes 199 and the next round adds "/d".
        size_t part = std::min<size_t>(200, length - path.size() - 1);
        if (length - path.size() - 1 - part == 1)
            --part; // leave room for a last "/x"
        path += "/" + std::string(part, 'd');
        fs::create_directory(path);
    }
    return path;
}

TEST_F(ProfileTest, SettingsPathLimitedTo1024Bytes)
{
    // "/zarvel.ini" and its NUL take 12 bytes, so a directory of 1012 bytes just fits in 1024 and
    // one of 1013 does not.
    const size_t fileAndNul = std::strlen("/zarvel.ini") + 1;
    fs::path fits = directoryOfLength(root / "fits", 1024 - fileAndNul);
    fs::path tooLong = directoryOfLength(root / "long", 1024 - fileAndNul + 1);
    ASSERT_EQ(fits.string().size() + fileAndNul, 1024u);

    setMmbase(tooLong.string());
    EXPECT_EQ(open(), nullptr);
    EXPECT_FALSE(fs::exists(tooLong / "zarvel.ini"));

    setMmbase(fits.string());
    ASSERT_NE(open(), nullptr);
    ASSERT_NE(ZarvelProfPutValue(profile, &qualityKey, 50), 0);
    close();
    EXPECT_TRUE(fs::exists(fits / "zarvel.ini"));

    // Found by the search, but too long to be named.
    std::ofstream(tooLong / "zarvel.ini") << "";
    // a has no file and the search goes on to the one with the long path. That must end in
    // failure, not in a new file in a.
    setMmbase(dirA.string() + ";" + tooLong.string());
    EXPECT_EQ(open(), nullptr);
    EXPECT_FALSE(fs::exists(dirA / "zarvel.ini"));
}

TEST_F(ProfileTest, EmptyMmbaseNamesNoDirectory)
{
    setMmbase("");
    EXPECT_EQ(open(), nullptr);
    // An empty first entry makes the open fail even though a usable directory follows it.
    setMmbase(";" + dirB.string());
    EXPECT_EQ(open(), nullptr);
}

} // namespace
