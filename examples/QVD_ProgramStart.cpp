/*
 * Switches standard output to line buffering and answers -h or --help from a built-in table of
 * texts, ending the process when help was asked for. Control enters at StartProgram, which looks
 * the program's name up in kHelp through Find and then scans the command line. On a help option
 * PrintHelp lays out the entry found, with PrintWrapped breaking the long texts into lines. The
 * table is read-only and the one thing changed is the state of stdout, so the buffering has to be
 * set before the first line is printed. Nothing here checks the texts against the programs: a
 * change to what an example does needs its entry edited by hand.
 */
#include "QVD_ProgramStart.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One program's help text. The entries of kHelp fill these fields by position, so reordering them
// here silently shifts the texts. The fields are plain pointers to string literals, which lets the
// table be initialized at compile time: StartProgram runs from a constructor before main, when
// objects that need run-time initialization, such as std::string, might not be built yet. A field
// with nothing to say holds "", not a null pointer, because PrintHelp reads the first character of
// arguments and exits without a check.
struct Help {
  // The lookup key, compared exactly and with case, and also the name shown in the usage lines. It
  // has to equal the QVD_PROGRAM_NAME the program is compiled with, or its -h goes unanswered
  // here.
  const char* program;
  const char* arguments;  // after the program's name in the usage line
  // A full sentence or several, wrapped at 78 columns by PrintHelp, so the literal needs no line
  // breaks of its own.
  const char* does;
  // Wrapped like does, but behind a two-space indent, which leaves 76 characters of text a line.
  const char* changes;  // on the device; power-up settings named as such
  // Continues a sentence that PrintHelp has begun, after a comma and before its full stop. An
  // entry therefore starts in lower case or with the status number and has no final stop, as in "1
  // when the device has no WiFi". It is printed unwrapped.
  const char* exits;    // beyond 0 and the library's result code; may be empty
};

// Every program opens any device (any type, connection and identifier)
// unless its text says otherwise.
const Help kHelp[] = {
    {"read_by_name", "", "Reads SERIAL_NUMBER by name and prints it.", "Nothing.", ""},
    {"multi_read_by_name", "",
     "Reads SERIAL_NUMBER, PRODUCT_ID and FIRMWARE_VERSION by name in one call and prints them.",
     "Nothing.", ""},
    {"multi_write_by_name", "", "Writes 2.5 to DAC0 and 12345 to TEST_UINT16 by name in one call.",
     "DAC0 (analog output 0) is left at 2.5 V and TEST_UINT16 at 12345, until the device "
     "restarts; no power-up setting.",
     ""},
    {"read_by_address", "",
     "Reads SERIAL_NUMBER by its Modbus address (60028, 32-bit unsigned) and prints it.",
     "Nothing.", ""},
    {"multi_read_by_address", "",
     "Reads SERIAL_NUMBER, PRODUCT_ID and FIRMWARE_VERSION by their Modbus addresses in one call "
     "and prints them.",
     "Nothing.", ""},
    {"write_by_address", "", "Writes 2.5 to DAC0 by its Modbus address (1000, float).",
     "DAC0 is left at 2.5 V until the device restarts; no power-up setting.", ""},
    {"multi_write_by_address", "",
     "Writes 2.5 to DAC0 (address 1000) and 12345 to TEST_UINT16 (address 55110) in one call.",
     "DAC0 is left at 2.5 V and TEST_UINT16 at 12345, until the device restarts; no power-up "
     "setting.",
     ""},
    {"names_batch_demo", "",
     "Runs one batch by name: writes DAC0 and TEST_UINT16, reads TEST_UINT16 back, reads "
     "SERIAL_NUMBER, PRODUCT_ID and FIRMWARE_VERSION, and lists every frame.",
     "DAC0 is left at 2.5 V and TEST_UINT16 at 12345, until the device restarts; no power-up "
     "setting.",
     ""},
    {"addresses_batch_demo", "",
     "Runs the batch of names_batch_demo by Modbus addresses and data types, and lists every "
     "frame.",
     "DAC0 is left at 2.5 V and TEST_UINT16 at 12345, until the device restarts; no power-up "
     "setting.",
     ""},
    {"analog_read_demo", "", "Reads analog input AIN0 with its settings as they are and prints it.",
     "Nothing.", ""},
    {"analog_read_configured", "",
     "Configures analog input AIN0 (single-ended, 10 V range, default resolution, settling 0), "
     "then reads it.",
     "AIN0_NEGATIVE_CH, AIN0_RANGE, AIN0_RESOLUTION_INDEX and AIN0_SETTLING_US keep those values "
     "until the device restarts; no power-up setting.",
     ""},
    {"digital_read_demo", "", "Reads digital line FIO0 (FIO4 on an N2) and prints its state.",
     "Nothing.", ""},
    {"digital_write_demo", "", "Drives digital line FIO0 (FIO4 on an N2) low.",
     "The line is left an output driven low, until the device restarts; no power-up setting.", ""},
    {"name_lookup_demo", "",
     "Looks register names up in the library's map (addresses and data types) and converts a "
     "named constant of WIFI_STATUS to its value and back. Opens no device.",
     "Nothing: it opens no device.", ""},
    {"raw_packet_demo", "",
     "Sends one raw Modbus TCP request that reads AIN0 and prints the value from the raw reply.",
     "Nothing.", ""},
    {"feedback_frames_demo", "",
     "Builds a Modbus feedback command that writes DAC0 and reads AIN0, prints the command and "
     "the reply byte by byte, and the value of AIN0.",
     "DAC0 is left at the value written until the device restarts; no power-up setting.", ""},
    {"runtime_binding_demo", "",
     "Loads the device library at run time, binds QVD_OpenS, QVD_read_by_name and QVD_Close, "
     "and reads SERIAL_NUMBER as read_by_name does; says when the library or a function is "
     "missing.",
     "Nothing.", ""},
    {"device_scan", "",
     "Lists every device connection the library finds, of any type over any connection, with "
     "serial number, address, power-up name and firmware version. Opens no device.",
     "Nothing: it only reads what the search asks for.", ""},
    {"simple_stream_demo", "",
     "Streams AIN0 and AIN1, makes ten reads and prints each read's backlogs and first scan, and "
     "how many scans were skipped.",
     "Stream settings (clock, trigger, resolution, settling) and the range and negative channel "
     "of every analog input, until the device restarts; the stream is stopped at the end. No "
     "power-up setting.",
     ""},
    {"sequential_stream_demo", "",
     "Streams eight consecutive analog inputs, AIN0 to AIN7, and prints ten reads as "
     "simple_stream_demo does.",
     "As simple_stream_demo: stream and analog input settings until the device restarts; the "
     "stream is stopped at the end. No power-up setting.",
     ""},
    {"callback_stream_demo", "",
     "Streams analog inputs and reads them from a callback that the library calls whenever a "
     "batch is ready, for a fixed time, then stops and says how long the stream ran.",
     "Stream and analog input settings until the device restarts; a stream left running before "
     "is stopped first, and its own at the end. No power-up setting.",
     ""},
    {"output_stream_demo", "",
     "Loads a six-value loop for DAC0 into stream-out channel 0, runs an output-only stream at 2 "
     "scans per second for ten seconds and reads DAC0 and the buffer status once per scan.",
     "Stream-out channel 0 and the stream settings; DAC0 is left at the last value played. No "
     "power-up setting.",
     ""},
    {"output_stream_update", "",
     "Replaces the loop of stream-out channel 0 by the single value 1.23, whatever set the "
     "channel up. Starts and stops no stream.",
     "The loop of stream-out channel 0 (a running stream then plays 1.23 V on its target). No "
     "power-up setting.",
     ""},
    {"stream_in_out_demo", "",
     "Plays two waveforms on DAC0 and DAC1 through stream-out channels 0 and 1 while streaming "
     "AIN0 and AIN1, prints every scan of each read and rescales both waveforms after each read.",
     "Stream-out channels 0 and 1, the stream settings and the analog input settings; DAC0 and "
     "DAC1 are left at the last values played. No power-up setting.",
     ""},
    {"burst_demo", "STREAM_NUM_SCANS",
     "Collects STREAM_NUM_SCANS scans of analog inputs in one burst (the stream ends by itself), "
     "reports the actual rate and the time taken, and prints the first scans.",
     "Stream and analog input settings until the device restarts. No power-up setting.",
     "1 when STREAM_NUM_SCANS is missing, not above 0, or too many to hold in memory"},
    {"burst_check", "",
     "Sets the digital ports to known states, reads every channel once, then runs five bursts "
     "and reports every streamed value that differs from what was read, and the placeholders "
     "after each burst's end.",
     "The digital lines' directions and states, the stream and analog input settings, until the "
     "device restarts. No power-up setting.",
     ""},
    {"clocked_stream_demo", "",
     "Makes the device generate a counted pulse train on DIO0, selects the external stream "
     "clock (CIO3) and reads fifty batches; a wire from DIO0 to CIO3 clocks it. Refuses an N2.",
     "DIO0's extended feature and clock 0, the stream settings (external clock) and the analog "
     "input settings, until the device restarts. No power-up setting.",
     ""},
    {"clocked_stream_check", "",
     "Tests the external stream clock: a short pulse train on DIO0, started after the stream, "
     "over USB with tight library timeouts, and ten read attempts; a read that finds no scans "
     "prints a dot.",
     "DIO0's extended feature and clock 0, the stream and analog input settings, until the "
     "device restarts; the library timeouts for this run only. No power-up setting.",
     ""},
    {"triggered_stream_demo", "",
     "Arms a stream that starts at an edge on DIO0, asks you to give the edge, and reads ten "
     "batches, watching STREAM_ENABLE after each. Refuses an N2.",
     "The stream settings (trigger on DIO0) and the analog input settings, until the device "
     "restarts. No power-up setting.",
     ""},
    {"ethernet_settings_show", "",
     "Prints the Ethernet address, subnet and gateway in force and their power-up settings, and "
     "both DHCP enables.",
     "Nothing.", ""},
    {"ethernet_settings_set", "",
     "Writes the power-up Ethernet settings: address 192.168.1.207, subnet 255.255.255.0, "
     "gateway 192.168.1.1, DHCP enabled.",
     "Power-up settings, kept across restarts: ETHERNET_IP_DEFAULT, ETHERNET_SUBNET_DEFAULT, "
     "ETHERNET_GATEWAY_DEFAULT and ETHERNET_DHCP_ENABLE_DEFAULT. They take effect when the "
     "Ethernet interface next restarts.",
     ""},
    {"ethernet_mac_show", "", "Prints the device's Ethernet MAC address.", "Nothing.", ""},
    {"wifi_settings_show", "",
     "Prints the WiFi address, subnet and gateway in force and their power-up settings, both "
     "DHCP enables and WIFI_STATUS.",
     "Nothing.", "1 when the device has no WiFi"},
    {"wifi_settings_set", "",
     "Writes the power-up WiFi settings (address 192.168.1.207, subnet 255.255.255.0, gateway "
     "192.168.1.1, DHCP enabled), the network name MyNetworkName and its password, then applies "
     "them.",
     "Power-up settings, kept across restarts: WIFI_IP_DEFAULT, WIFI_SUBNET_DEFAULT, "
     "WIFI_GATEWAY_DEFAULT, WIFI_DHCP_ENABLE_DEFAULT, WIFI_SSID_DEFAULT and "
     "WIFI_PASSWORD_DEFAULT; WIFI_APPLY_SETTINGS makes the WiFi module join that network now.",
     "1 when the device has no WiFi"},
    {"wifi_signal_show", "", "Prints the WiFi signal strength, WIFI_RSSI.", "Nothing.",
     "1 when the device has no WiFi"},
    {"wifi_mac_show", "", "Prints the device's WiFi MAC address.", "Nothing.",
     "1 when the device has no WiFi"},
    {"watchdog_settings_show", "", "Prints the watchdog's sixteen power-up settings.", "Nothing.",
     ""},
    {"watchdog_settings_set", "",
     "Writes the watchdog's power-up settings: disabled, a 20 s timeout and a device reset as "
     "its action once enabled, no strict mode, no digital line or DAC action.",
     "Power-up settings, kept across restarts: the WATCHDOG_*_DEFAULT registers. The watchdog "
     "takes them at the next start of the device.",
     ""},
    {"power_settings_set", "",
     "Writes which parts of the device are powered at start-up: Ethernet, the analog inputs and "
     "the LED on, WiFi off.",
     "Power-up settings, kept across restarts: POWER_ETHERNET_DEFAULT 1, POWER_WIFI_DEFAULT 0, "
     "POWER_AIN_DEFAULT 1, POWER_LED_DEFAULT 1. WiFi stays off from the next start until "
     "switched on.",
     ""},
    {"device_name_show", "", "Prints the device's name, DEVICE_NAME_DEFAULT.", "Nothing.", ""},
    {"device_name_set", "", "Names the device \"My Favorite Quvane Device\".",
     "A power-up setting, kept across restarts: DEVICE_NAME_DEFAULT, the name that device "
     "listings show and that opens the device by name.",
     ""},
    {"library_settings_show", "",
     "Prints the device library's configuration parameters in groups. Opens no device.",
     "Nothing: it opens no device.", ""},
    {"timeout_demo", "",
     "Runs one batch (write 1.23 to DAC0, read AIN0) with the default send/receive timeout, "
     "with 1 ms and with none, and says which ones timed out.",
     "DAC0 is left at 1.23 V until the device restarts; the library's timeout for this run "
     "only. No power-up setting.",
     ""},
    {"calibration_dump", "",
     "Reads the factory calibration constants out of the device's calibration memory (the N6's "
     "or the N2's record) and prints them.",
     "Nothing stored: only the calibration memory's read address.", ""},
    {"onewire_demo", "",
     "Finds the DS1822 temperature sensor on the 1-Wire bus of DIO8 by a ROM search, starts a "
     "conversion and reads its scratchpad, and prints the temperature.",
     "The ONEWIRE_ settings; the sensor converts once. No power-up setting.", ""},
    {"serial_loopback_check", "",
     "Sets up the UART with receive on FIO0 and transmit on FIO1 at 9600 baud, 8N1, sends four "
     "bytes, waits a second and prints the bytes sent and those read back.",
     "The ASYNCH_ settings (the UART is left enabled on FIO0 and FIO1), until the device "
     "restarts. No power-up setting.",
     ""},
    {"script_upload_demo", "",
     "Uploads a short Lua script to the device, runs it, and for twenty seconds prints what the "
     "script prints.",
     "Replaces the device's script and leaves it running; LUA_DEBUG_ENABLE_DEFAULT, a power-up "
     "setting kept across restarts, is set to 1.",
     ""},
    {"pwm_counter_demo", "",
     "Puts a 10 kHz PWM on DIO0 (DIO6 on an N2) and the high-speed counter on DIO18, waits one "
     "second, prints the count, then stops the clock and the PWM.",
     "DIO_EF clock 0 and the lines' extended features; the counter on DIO18 is left on until the "
     "device restarts. No power-up setting.",
     ""},
    {"thermocouple_demo", "",
     "Reads a type K thermocouple on AIN0 and the device's temperature (AIN14) once a second and "
     "prints the temperature in K, C and F, until Ctrl+C.",
     "AIN0_RESOLUTION_INDEX and AIN0_RANGE (0.1 V) until the device restarts. No power-up "
     "setting.",
     ""},
    {"roundtrip_bench", "",
     "Reads AIN0 to AIN7 in one batch 1000 times and prints the total and average time, and the "
     "last values.",
     "The analog inputs' settings (DIO_INHIBIT, DIO_ANALOG_ENABLE, range, resolution, settling), "
     "until the device restarts. No power-up setting.",
     ""},
    {"loop_bench", "",
     "Times each of 1000 batches that write DAC0 and a digital line and read AIN0 and another "
     "line (FIO5/FIO6 on an N2, FIO1/FIO2 otherwise).",
     "DAC0, the digital lines' directions and states and AIN0's settings, until the device "
     "restarts. No power-up setting.",
     ""},
    {"reboot_check", "",
     "Reboots the device (SYSTEM_REBOOT) and polls AIN0 every 100 ms until a read has failed "
     "with 1239 and a later one has succeeded.",
     "The device restarts: everything but its power-up settings goes back to them.", ""},
    {"reconnect_check", "",
     "Reads the device once per Enter and prints a line from its reconnect callback whenever the "
     "library has reconnected; unplug and replug the device between two presses. Runs until "
     "Ctrl+C or the end of its input.",
     "Nothing on the device; the library's timeouts for this run only.", ""},
};

// Prints text wrapped at 78 columns, each line after indent.
void PrintWrapped(const char* indent, const char* text) {
  // The room left for text: 78 for an empty indent, 76 for two spaces. The indent must be shorter
  // than 78 characters, since the subtraction is unsigned and a width of 0 would keep the loop
  // below from advancing. Lengths are counted in bytes, which equal columns for plain ASCII text.
  const size_t width = 78 - strlen(indent);
  // Each pass prints one line and moves text forward by at least one character, so the loop ends
  // at the terminating NUL. An empty text prints nothing, not even a blank line.
  while (*text) {
    size_t n = strlen(text);
    // A remainder of exactly width characters still fits and goes out whole as the last line.
    if (n > width) {
      // The search for a break begins at text[width], one past the last column, because a space
      // there means the words before it fill the line exactly. With width 76 and a space at index
      // 76, all 76 characters are printed; if that space is at index 70 instead and none follows
      // up to 76, the line gets 70. The index is within the string, as n was greater than width.
      n = width;
      while (n > 0 && text[n] != ' ') n--;
      // No space was found, so the word is longer than a line and is cut at the full width.
      // Leaving n at 0 would print empty lines without end.
      if (n == 0) n = width;
    }
    // The precision stops the output after n characters, since the text runs on past the break. It
    // is cast because printf takes a * precision as an int, and size_t may have another size.
    printf("%s%.*s\n", indent, (int)n, text);
    // Steps past what was printed; the spaces at the break are then dropped, so that the next line
    // begins with a word right after the indent.
    text += n;
    while (*text == ' ') text++;
  }
}

// Returns the first entry with exactly this name, or NULL when the table has none. The result
// points into the static table, so it stays valid for the whole run and is not to be freed.
const Help* Find(const char* program) {
  // Iterates by reference because the address of h is returned: with a copy it would point at a
  // loop variable that is gone after the return.
  for (const Help& h : kHelp)
    if (strcmp(h.program, program) == 0) return &h;
  return NULL;
}

// Prints one entry to stdout and returns; ending the program is left to StartProgram.
void PrintHelp(const Help& h) {
  // The separating space is printed only when there are arguments: "Usage: burst_demo
  // STREAM_NUM_SCANS", but "Usage: read_by_name" with nothing trailing.
  printf("Usage: %s%s%s\n", h.program, *h.arguments ? " " : "", h.arguments);
  // The seven leading spaces match the length of "Usage: ", so both forms of the command line up.
  printf("       %s -h | --help\n\n", h.program);
  PrintWrapped("", h.does);
  printf("\nChanges on the device:\n");
  PrintWrapped("  ", h.changes);
  printf("\nExit status:\n");
  // With an empty exits the sentence closes after "fails"; otherwise it goes on, for example
  // "fails, 1 when the device has no WiFi."
  printf("  0 after a normal run, the library's result code when a library call fails%s%s.\n",
         *h.exits ? ", " : "", h.exits);
  printf("\nOptions:\n");
  // Describes what StartProgram does with these two spellings, including its exit status, so the
  // two must be changed together.
  printf("  -h, --help  print this text and exit with status 0, opening no device\n");
}

}  // namespace

// Returns normally unless help is asked for, and main then runs with its arguments untouched.
// setvbuf comes first because the C standard allows it only before any other operation on the
// stream; the null buffer leaves the allocation to the C library.
void StartProgram(const char* program, int argc, char** argv) {
  // A pipe or a file sees each line when it is printed, as a terminal
  // does, and nothing printed is lost when the program is killed.
  setvbuf(stdout, NULL, _IOLBF, 0);
  // Looks up the name passed in, not argv[0], so a program that was renamed or started through a
  // path or link still finds its text.
  const Help* h = Find(program);
  // Leaves before the scan, so a program without an entry receives -h and --help in its own main
  // and can answer them itself.
  if (!h) return;
  // Starts after argv[0], the program's name. Help is recognized at any position, so "burst_demo
  // 1000 --help" prints the text and collects no scans.
  for (int i = 1; i < argc; i++) {
    // Whole arguments are compared: "-help" or "--help=x" does not match and is left for main.
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintHelp(*h);
      // Called from the constructor in QVD_StartHook.cpp, this ends the process before main
      // starts, and so before main can open a device. exit also flushes stdout, so the text
      // reaches a pipe or file completely.
      exit(0);
    }
  }
}
