// getLatencies: the output latency follows the buffer size as the host counts it, before and
// after createBuffers and in both modes; the input latency never changes.
#include <gtest/gtest.h>

#include <string>

#include "support/driver_access.h"
#include "support/fake_host.h"

using qavtest::Driver;
using qavtest::FakeHost;

namespace {

// Both start at -1, which no case expects, so a call that returns ASE_OK without writing a figure
// still fails the comparison.
struct Latencies {
    long input = -1;
    long output = -1;
};

// Checks with EXPECT rather than ASSERT, since a fatal assertion can only be used in a function
// returning void.
Latencies Read(IASIO* driver) {
    Latencies l;
    EXPECT_EQ(driver->getLatencies(&l.input, &l.output), ASE_OK);
    return l;
}

// Drops the result code; if the driver wrote nothing, the 0 returned would fail to match the
// latency it is compared with.
long PreferredSize(IASIO* driver) {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    return preferred;
}

}  // namespace

TEST(Latencies, OutputIsTheBufferSizeTheHostCountsInputStays) {
    struct Case {
        bool dsd;
        long created;  // the size given to createBuffers; 0: none created
        long output;
    } cases[] = {
        {false, 0, 1024},   {false, 64, 64},   {false, 256, 256},   {false, 1024, 1024},
        {false, 2048, 2048}, {true, 0, 32768}, {true, 2048, 2048},  {true, 32768, 32768},
        {true, 65536, 65536}, {true, 32, 32},
    };
    // Each case gets its own driver, so neither the DSD format nor buffers of an earlier case
    // reach the next one.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.dsd ? "DSD" : "PCM") + " size " + std::to_string(c.created));
        Driver driver;
        if (c.dsd) {
            ASIOIoFormat format{};
            format.FormatType = kASIODSDFormat;
            ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        }
        FakeHost host;
        ASIOBufferInfo records[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
        // With no buffers created the driver reports the size it offers, so the two cases with 0
        // expect 1024 for PCM and 32768 for DSD.
        if (c.created) {
            ASSERT_EQ(driver->createBuffers(records, 2, c.created, &host.callbacks), ASE_OK);
        }
        Latencies l = Read(driver.get());
        EXPECT_EQ(l.input, 1024);
        EXPECT_EQ(l.output, c.output);
        EXPECT_EQ(l.output, PreferredSize(driver.get())) << "the size getBufferSize reports";
        if (c.created) {
            // Checked against getBufferSize and not against a number: what must hold is that the
            // two queries agree on whichever size is offered once the buffers are gone.
            driver->disposeBuffers();
            EXPECT_EQ(Read(driver.get()).output, PreferredSize(driver.get())) << "after disposeBuffers";
        }
    }
}

// The same size gives the same figure whether it is offered or created.
TEST(Latencies, OfferedSizeAndCreatedSizeGiveTheSameFigure) {
    for (bool dsd : {false, true}) {
        SCOPED_TRACE(dsd ? "DSD" : "PCM");
        Driver driver;
        if (dsd) {
            ASIOIoFormat format{};
            format.FormatType = kASIODSDFormat;
            ASSERT_EQ(driver->future(kAsioSetIoFormat, &format), ASE_SUCCESS);
        }
        const long offered = PreferredSize(driver.get());
        // Read before createBuffers, so that the later comparison sets the figure for an offered
        // size against the one for a created size.
        const long before = Read(driver.get()).output;
        FakeHost host;
        ASIOBufferInfo record{ASIOFalse, 0, {}};
        ASSERT_EQ(driver->createBuffers(&record, 1, offered, &host.callbacks), ASE_OK);
        EXPECT_EQ(Read(driver.get()).output, before);
        EXPECT_GE(before, offered) << "at least the buffer size";
    }
}
