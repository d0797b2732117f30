// Host layer: resources and symbols of the main program (module handle 0).
// A program of its own: it exports a resource table under the name the
// format modules use, so it loads no modules.
#include <gtest/gtest.h>

#include <zarvel/os2.h>

#include <cstring>

namespace {

const BYTE kNameTable[] = {'T', 'E', 'S', 'T', 'N', 'a', 'm', 'e', 0, 0, 0, 0, 0, 0};
const BYTE kEmpty[1] = {0};

} // namespace

extern "C" ZV_API const ZVRESOURCE ZarvelResourceTable[] = {
    {RT_RCDATA, 7000, sizeof(kNameTable), kNameTable},
    {RT_RCDATA, 7001, 0, kEmpty},
    {0, 0, 0, nullptr},
};

namespace {

TEST(Resources, MainProgramTable)
{
    PVOID p = nullptr;
    ASSERT_EQ(DosGetResource(0, RT_RCDATA, 7000, &p), 0u);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p, static_cast<const void*>(kNameTable)) << "a copy the caller frees";
    EXPECT_EQ(std::memcmp(p, kNameTable, sizeof(kNameTable)), 0);
    DosFreeResource(p);

    ULONG size = 1;
    EXPECT_EQ(DosQueryResourceSize(0, RT_RCDATA, 7000, &size), 0u);
    EXPECT_EQ(size, sizeof(kNameTable));
    EXPECT_EQ(DosQueryResourceSize(0, RT_RCDATA, 7001, &size), 0u);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(DosGetResource(0, RT_RCDATA, 7001, &p), 0u) << "an empty resource";
    DosFreeResource(p);

    p = &size;
    EXPECT_EQ(DosGetResource(0, RT_RCDATA, 7500, &p), static_cast<ULONG>(ERROR_INVALID_RESOURCE_ID));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(DosGetResource(0, 10, 7000, &p), static_cast<ULONG>(ERROR_INVALID_RESOURCE_ID));
    EXPECT_EQ(DosGetResource(0, RT_RCDATA, 7000, nullptr), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DosQueryProcAddr(0, ZARVEL_RESOURCE_TABLE_SYMBOL), static_cast<const void*>(ZarvelResourceTable));
    EXPECT_EQ(DosQueryProcAddr(0, "NoSuchSymbolAnywhere"), nullptr);
    EXPECT_EQ(DosQueryModuleByFourCC(mmioFOURCC('M', 'A', 'K', 'I')), 0u) << "no modules loaded here";
    EXPECT_NE(WinQueryAnchorBlock(HWND_DESKTOP), 0u);
}

} // namespace
