// Prepares an N6 for TCP access: configures its Ethernet or WiFi interface
// over USB (WiFi optionally with a firmware update of its module), then
// optionally tests reads and writes over TCP.
//
//   network_setup (--ethernet | --wifi --ssid NAME [--pass KEY] [--wifi-update VERSION])
//                 [--address (IPv4 | DHCP)] [--test]
//   network_setup --test --address IPv4      (the test alone)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "QVD_Utilities.h"

// Works in stages: main turns the flags into settings, a USB stage stores them in the device and
// brings its interface up, and the test stage opens the device afresh over TCP. The stages share
// one address buffer, which starts as the word DHCP or takes the --address value; after a DHCP
// setup it holds the address the device reports, and the test opens that. Power-up settings are
// written before the interface is restarted or the settings are applied, as that step puts them in
// force. Library errors generally end the program through CheckOrDie.
enum { ADDRESS_SIZE = QVD_IPv4_STRING_SIZE, NO_CONFIGURATION = -1 };

// The port 502 setting, reached by address: power-up and current value.
enum { MA_ETH_DEF_NUM502 = 49161, MA_ETH_NUM502 = 49111, DESIRED_NUM502 = 2 };

// The first three are values of WIFI_STATUS, polled while joining; the last two are values of
// WIFI_FIRMWARE_UPDATE_STATUS, polled during an update. A status that a polling loop does not test
// for makes it wait on until its time runs out.
enum {
  WIFI_ASSOCIATED = 2900,
  WIFI_ASSOCIATION_FAILED = 2902,
  WIFI_MODULE_FAILED_TO_START = 2905,
  WIFI_UPDATE_SUCCEEDED = 2924,
  WIFI_UPDATE_FAILED = 2925
};

// Doubles as a marker: while the address buffer holds this word, no concrete address is known. The
// comparison is case-sensitive, so "dhcp" is treated like any other address text.
static const char* const DHCP = "DHCP";
// Agrees with the /24 mask in GuessGateway; changing one without the other could put the guessed
// gateway outside the configured subnet.
static const char* const SUBNET_MASK = "255.255.255.0";
static const char* const DNS = "8.8.8.8";
static const char* const ALTERNATE_DNS = "8.8.4.4";

enum { NUM_TCP_READS = 100, TCP_PROGRESS_INTERVAL = 500 };
static const double DAC0_TEST_VOLTS = 1.23;

// Every message of the command line begins with it.
static const char* programName;

static int StringsEqual(const char* a, const char* b) { return strcmp(a, b) == 0; }

static void SleepMs(int milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Progress dots carry no newline, so a line-buffered stdout would hold them back until the wait is
// over.
static void PrintAndFlush(const char* text) {
  printf("%s", text);
  fflush(stdout);
}

// Address registers hold the unsigned address number as a double.
static unsigned int RegisterToIP(double value) { return (unsigned int)(long long)value; }

static double IPTextToRegister(const char* text) {
  unsigned int number = 0;
  int err = QVD_IPToNumber(text, &number);
  CheckOrDie(err, "QVD_IPToNumber");
  return (double)number;
}

// The first host of the address's /24 network.
static unsigned int GuessGateway(unsigned int address, char* gatewayText) {
  unsigned int gateway = (address & 0xFFFFFF00u) + 1u;
  int err = QVD_NumberToIP(gateway, gatewayText);
  CheckOrDie(err, "QVD_NumberToIP getting gateway");
  printf("Making a guess at what the gateway should be: %s\n", gatewayText);
  return gateway;
}

// Clearing first and copying at most ADDRESS_SIZE - 1 characters leaves a terminating zero
// whatever the length of the text; longer text is cut. The buffer must have ADDRESS_SIZE bytes,
// and text must not point into it, as the clearing would wipe the source.
static void StoreAddress(char* addressBuffer, const char* text) {
  memset(addressBuffer, 0, ADDRESS_SIZE);
  strncpy(addressBuffer, text, ADDRESS_SIZE - 1);
}

// Does not return: it waits for Enter and exits with status 1, for --help as well. The argument
// checks in main and FlagValueOrUsage depend on this, as they simply carry on after the call.
static void PrintUsage() {
  printf("Usage:\n");
  printf("%s <configuration_type> [(%s | %s) ip_address] [wifi_network] [(%s | %s)]\n", programName,
         "-a", "--address", "-t", "--test");
  printf("    [wifi_update]\n");
  printf("\n");
  printf("  configuration_type:\n");
  printf("    (%s | %s)\n        Configure the device to connect via ethernet\n", "--ethernet",
         "-e");
  printf("\n");
  printf("    (%s | %s)\n        Configure the device to connect via wifi.\n", "--wifi", "-w");
  printf("        ssid and password must be supplied if configuration_type is WiFi\n");
  printf("        (see wifi_network)\n");
  printf("\n");
  printf("  (%s | %s)\n        Test configuration of the device\n", "--test", "-t");
  printf("\n");
  printf("  (%s | %s) <ip_address>:\n", "--address", "-a");
  printf("        ip_address can be:\n");
  printf("        1. static IPv4 address such as 192.168.0.207\n");
  printf("        2. the word (in uppercase) 'DHCP' to indicate that a dynamic address\n");
  printf("           will be used\n");
  printf("\n");
  printf("  wifi_network:\n");
  printf("    (%s | %s)\n        SSID/Network name (example: %s MyNetwork)\n", "--ssid", "-s",
         "-s");
  printf("    (%s | %s)\n        Network password (example: %s ExampleKey)\n", "--pass", "-p",
         "-p");
  printf("\n");
  printf("  wifi_update:\n");
  printf("    (%s | %s) <desired_firmware_version>\n", "--wifi-update", "-u");
  printf("        Wifi firmware update. desired_firmware_version is a floating point\n");
  printf("        number such as 1.23\n");
  printf("\n");
  WaitForEnter();
  exit(1);
}

// Changes power-up settings, which take effect when ConfigureEthernet restarts the interface. The
// writes are separate calls, so an error in a later one ends the program with the earlier ones
// already made.
static void SetEthernetDHCP(int handle) {
  int err;
  printf("Setting device to DHCP IP...\n");
  err = QVD_eWriteName(handle, "ETHERNET_DHCP_ENABLE_DEFAULT", 1.0);
  CheckOrDie(err, "Turning on DHCP");
  err = QVD_eWriteName(handle, "ETHERNET_DNS_DEFAULT", IPTextToRegister(DNS));
  CheckOrDie(err, "QVD_eWriteName: ETHERNET_DNS_DEFAULT");
  err = QVD_eWriteName(handle, "ETHERNET_ALTDNS_DEFAULT", IPTextToRegister(ALTERNATE_DNS));
  CheckOrDie(err, "QVD_eWriteName: ETHERNET_ALTDNS_DEFAULT");
}

static void SetStaticEthernetIP(int handle, const char* address) {
  enum { NUM_FRAMES = 6 };
  // names and values are parallel arrays: a register added here needs its value at the same
  // position below and a larger NUM_FRAMES. DHCP is switched off in the same call, as otherwise
  // the device would go on asking for an address instead of using this one.
  const char* names[NUM_FRAMES] = {"ETHERNET_IP_DEFAULT",      "ETHERNET_SUBNET_DEFAULT",
                                   "ETHERNET_GATEWAY_DEFAULT", "ETHERNET_DNS_DEFAULT",
                                   "ETHERNET_ALTDNS_DEFAULT",  "ETHERNET_DHCP_ENABLE_DEFAULT"};
  char gatewayText[ADDRESS_SIZE];
  int errorAddress = NO_ERROR_ADDRESS;

  // Refused addresses end the program before any register is written.
  double ip = IPTextToRegister(address);
  double gateway = (double)GuessGateway(RegisterToIP(ip), gatewayText);

  printf("Setting static IPv4: %s...\n", address);
  // A failed log call is reported and the configuration goes on.
  if (QVD_Log(9, "HEY!") != 0) {
    printf("Log error\n");
  }

  double values[NUM_FRAMES] = {ip,
                               IPTextToRegister(SUBNET_MASK),
                               gateway,
                               IPTextToRegister(DNS),
                               IPTextToRegister(ALTERNATE_DNS),
                               0.0};
  // errorAddress starts as NO_ERROR_ADDRESS, so the check can tell whether the library named a
  // particular register as the one that failed.
  int err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "Setting the configurations");
}

// addressBuffer is both input and output: it comes in as DHCP or a static address, and in the DHCP
// case it leaves with the device's address as text. The work goes over USB, so switching Ethernet
// off below does not cut the connection in use.
static void ConfigureEthernet(char* addressBuffer) {
  int handle = 0;
  double value = 0.0;
  char ipText[ADDRESS_SIZE];
  char errorText[QVD_MAX_NAME_SIZE];
  int err;

  err = QVD_OpenS("QVD_dtN6", "QVD_ctUSB", "QVD_idANY", &handle);
  CheckOrDie(err, "initial QVD_OpenS");

  err = QVD_read_by_name(handle, "ETHERNET_IP", &value);
  CheckOrDie(err, "Reading IP address");

  if (StringsEqual(addressBuffer, DHCP)) {
    SetEthernetDHCP(handle);
  } else {
    SetStaticEthernetIP(handle, addressBuffer);
  }

  // The power-up value is read first and written only when it differs, so a device already set to
  // 2 is not written to again.
  err = QVD_read_by_address(handle, MA_ETH_DEF_NUM502, QVD_UINT16, &value);
  CheckOrDie(err, "Reading MA_ETH_DEF_NUM502");
  if ((int)value != DESIRED_NUM502) {
    printf("MA_ETH_DEF_NUM502 was %d,\n", (int)value);
    printf("Writing MA_ETH_DEF_NUM502 to be %d (to enable the 502 port)\n", DESIRED_NUM502);
    err = QVD_write_by_address(handle, MA_ETH_DEF_NUM502, QVD_UINT16, (double)DESIRED_NUM502);
    CheckOrDie(err, "Setting MA_ETH_DEF_NUM502 to DESIRED_NUM502");
  }

  // This is advice, not an error: the setting is left as it is, and Ethernet is switched on below
  // for the present session.
  err = QVD_read_by_name(handle, "POWER_ETHERNET_DEFAULT", &value);
  CheckOrDie(err, "Reading POWER_ETHERNET_DEFAULT");
  if (value == 0.0) {
    printf("POWER_ETHERNET_DEFAULT is currently %d.\n", (int)value);
    printf(
        "You can set POWER_ETHERNET_DEFAULT to 1 to make your device power up Ethernet by "
        "default.\n");
  }

  // The restart puts the power-up settings in force; 4 s for the interface
  // to come up, without polling.
  printf("Please wait while the device's Ethernet is restarted\n");
  err = QVD_eWriteName(handle, "POWER_ETHERNET", 0.0);
  CheckOrDie(err, "Turning POWER_ETHERNET off");
  SleepMs(200);
  err = QVD_eWriteName(handle, "POWER_ETHERNET", 1.0);
  CheckOrDie(err, "Turning POWER_ETHERNET back on");
  for (int i = 0; i < 20; i++) {
    SleepMs(200);
    PrintAndFlush(".");
  }
  printf("\n");

  // The write above went to the power-up register; this reads the current value. A mismatch means
  // the restart did not carry the setting over, so the user is told about a power cycle, but the
  // run goes on.
  err = QVD_read_by_address(handle, MA_ETH_NUM502, QVD_UINT16, &value);
  CheckOrDie(err, "Reading MA_ETH_NUM502");
  if ((int)value != DESIRED_NUM502) {
    printf("*** MA_ETH_NUM502 is %d ***\n", (int)value);
    printf("*** You may need to power cycle your device before Ethernet will work. ***\n");
  }

  // Not fatal: the test step still runs, with the address it was given.
  err = QVD_read_by_name(handle, "ETHERNET_IP", &value);
  if (err != 0) {
    QVD_ErrorToString(err, errorText);
    printf("Error reading %s: %s (%d)\n", "ETHERNET_IP", errorText, err);
    return;
  }
  err = QVD_NumberToIP(RegisterToIP(value), ipText);
  CheckOrDie(err, "Converting ip from device to a string");
  printf("%s: %s\n", "ETHERNET_IP", ipText);

  // The test step opens what the buffer holds, so the word DHCP gives way to the address just
  // read. A static address stays as given, even if the device reports a different one.
  if (StringsEqual(addressBuffer, DHCP)) {
    StoreAddress(addressBuffer, ipText);
  }

  CloseOrDie(handle);
}

// Unlike its Ethernet counterpart, it sets no DNS servers. It must run before JoinWifiNetwork,
// whose write to WIFI_APPLY_SETTINGS puts these values to use.
static void SetStaticWifiIP(int handle, const char* address) {
  enum { NUM_FRAMES = 4 };
  const char* names[NUM_FRAMES] = {"WIFI_IP_DEFAULT", "WIFI_SUBNET_DEFAULT", "WIFI_GATEWAY_DEFAULT",
                                   "WIFI_DHCP_ENABLE_DEFAULT"};
  char gatewayText[ADDRESS_SIZE];
  char ipText[ADDRESS_SIZE];
  int errorAddress = NO_ERROR_ADDRESS;

  // Converted before the first write, so a refused address ends the program with the device's
  // settings unchanged.
  double ip = IPTextToRegister(address);
  double gateway = (double)GuessGateway(RegisterToIP(ip), gatewayText);

  printf("SetStaticWifiIP(%s) beginning...\n", address);

  // Read for display alone; the address now in use has no bearing on what is written.
  double current = 0.0;
  int err = QVD_read_by_name(handle, "WIFI_IP", &current);
  CheckOrDie(err, "Reading IP address");
  err = QVD_NumberToIP(RegisterToIP(current), ipText);
  CheckOrDie(err, "Converting ip from device to a string");
  printf("%s before writing new IP Address: %s\n", "WIFI_IP", ipText);

  double values[NUM_FRAMES] = {ip, IPTextToRegister(SUBNET_MASK), gateway, 0.0};
  err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "Setting the configurations");
}

// Returns only once the module has joined the network.
static void JoinWifiNetwork(int handle, const char* ssid, const char* password) {
  double value = 0.0;
  int associated = 0;
  int err;

  // The name and password must be in place before WIFI_APPLY_SETTINGS is written, because that
  // write starts the joining attempt with them.
  err = QVD_eWriteNameString(handle, "WIFI_SSID_DEFAULT", ssid);
  CheckOrDie(err, "Setting SSID");
  // Without one, the device joins with the password it already keeps.
  if (password != NULL) {
    err = QVD_eWriteNameString(handle, "WIFI_PASSWORD_DEFAULT", password);
    CheckOrDie(err, "Setting PASS");
  }
  err = QVD_eWriteName(handle, "WIFI_APPLY_SETTINGS", 1.0);
  CheckOrDie(err, "WIFI_APPLY_SETTINGS");

  printf("Please wait while the device attempts to join the %s network", ssid);
  fflush(stdout);

  // Sleeping before the read gives a status left from before the settings were applied a second to
  // change. The loop gives up at n = 61, that is after 62 reads and a little over 62 seconds.
  for (int n = 0;; n++) {
    SleepMs(1000);
    err = QVD_read_by_name(handle, "WIFI_STATUS", &value);
    CheckOrDie(err, "Getting WIFI_STATUS");
    int status = (int)value;
    if (status == WIFI_ASSOCIATED) {
      associated = 1;
      break;
    }
    // The two definite failures end the program here instead of using up the full minute; other
    // statuses count as still in progress.
    if (status == WIFI_MODULE_FAILED_TO_START) {
      fprintf(stderr, "\nStatus returned: %d. The Wifi module failed to start.\n", status);
      fprintf(stderr,
              "Please check that you have connected to a N6-Net device, as N6 non-Net devices do "
              "not have Wifi capabilities.\n");
      ReadAndPrint(handle, "WIFI_STATUS");
      ReadAndPrint(handle, "WIFI_RSSI");
      exit(1);
    }
    if (status == WIFI_ASSOCIATION_FAILED) {
      fprintf(stderr, "\nWIFI_STATUS reports a failed association: %d\n", status);
      fprintf(stderr, "Please check your SSID and password.\n");
      ReadAndPrint(handle, "WIFI_STATUS");
      exit(1);
    }
    if (n > 60) {
      break;
    }
    PrintAndFlush(".");
  }

  printf("\n");
  if (associated) {
    printf("Devices successfully associated with %s.\n", ssid);
    return;
  }

  // Reached on a timeout alone, since success has returned and the definite failures have exited.
  // Exiting here spares callers a check for a module that did not join.
  printf(
      "\nWarning! Either could not save the WIFI changes or could not join the network with the "
      "credentials supplied.\n");
  ReadAndPrint(handle, "WIFI_STATUS");
  ReadAndPrint(handle, "WIFI_RSSI");
  printf("Exiting\n");
  QVD_CloseAll();
  WaitForEnter();
  exit(1);
}

// Status codes are whole numbers held in a double. The tolerance of 0.1 accepts 2924.0 as 2924 and
// still keeps it apart from 2925.
static int StatusIs(double value, int code) { return fabs(value - code) < 0.1; }

// ConfigureWifi calls this with the module already on the network. The credentials are needed
// again at the end, because the module has to rejoin after its restart.
static void UpdateWifiFirmware(int handle, const char* ssid, const char* password, double version) {
  double value = 0.0;
  char errorText[QVD_MAX_NAME_SIZE];
  int err;

  err = QVD_eWriteName(handle, "WIFI_FIRMWARE_UPDATE_TO_VERSIONX", version);
  CheckOrDie(err, "WIFI_FIRMWARE_UPDATE_TO_VERSIONX, WifiVersion: %f", version);

  printf("Please wait while the device updates to the %f Wifi firmware version", version);
  fflush(stdout);

  // The status is read before the first sleep. The time runs out at n = 31, after 32 reads and 31
  // sleeps of one second.
  for (int n = 0;; n++) {
    err = QVD_read_by_name(handle, "WIFI_FIRMWARE_UPDATE_STATUS", &value);
    if (err != 0) {
      QVD_ErrorToString(err, errorText);
      CheckOrDie(err, "Error reading %s: %s (%d)\n", "WIFI_FIRMWARE_UPDATE_STATUS", errorText, err);
    }
    if (StatusIs(value, WIFI_UPDATE_SUCCEEDED)) {
      break;
    }
    if (StatusIs(value, WIFI_UPDATE_FAILED)) {
      fprintf(stderr,
              "\nWifi firmware update to version %f failed with WIFI_FIRMWARE_UPDATE_STATUS %d.\n",
              version, WIFI_UPDATE_FAILED);
      fprintf(stderr, "Please check that the desired Wifi firmware version is available.\n");
      QVD_CloseAll();
      WaitForEnter();
      exit(1);
    }
    if (n > 30) {
      fprintf(stderr, "\nFailed to upgrade the Wifi firmware in the given time.\n");
      ReadAndPrint(handle, "WIFI_FIRMWARE_UPDATE_STATUS");
      ReadAndPrint(handle, "WIFI_STATUS");
      ReadAndPrint(handle, "WIFI_RSSI");
      QVD_CloseAll();
      WaitForEnter();
      exit(1);
    }
    SleepMs(1000);
    PrintAndFlush(".");
  }

  // The module restarts after the update and reads version 0 meanwhile.
  PrintAndFlush("\nDevice reported success, reading back WIFI_VERSION");
  // Allows about 20 seconds for a version whose whole part is not 0. If none appears, the loop
  // just ends, the last value read is printed, and the rejoin is still attempted.
  for (int i = 0; i < 20; i++) {
    SleepMs(1000);
    PrintAndFlush(".");
    err = QVD_read_by_name(handle, "WIFI_VERSION", &value);
    CheckOrDie(err, "Reading WIFI_VERSION");
    if ((int)value != 0) {
      break;
    }
  }
  printf("\nWIFI_VERSION: %f\n", value);

  printf("Rejoining... ");
  // Stores and applies the credentials again; as in the first join, a failure ends the program, so
  // a return means the updated module is back on the network.
  JoinWifiNetwork(handle, ssid, password);
}

// addressBuffer is input and output, as in ConfigureEthernet. ssid must not be null; password may
// be, which keeps the stored one; a desiredVersion of 0 means no update.
static void ConfigureWifi(char* addressBuffer, const char* ssid, const char* password,
                          float desiredVersion) {
  int handle = 0;
  double value = 0.0;
  double version = desiredVersion;
  char ipText[ADDRESS_SIZE];
  char errorText[QVD_MAX_NAME_SIZE];
  int haveAddress = 0;
  int err;

  err = QVD_OpenS("QVD_dtN6", "QVD_ctUSB", "QVD_idANY", &handle);
  CheckOrDie(err, "initial QVD_OpenS");

  ReadAndPrint(handle, "WIFI_VERSION");
  ReadAndPrint(handle, "WIFI_RSSI");

  if (!StringsEqual(addressBuffer, DHCP)) {
    SetStaticWifiIP(handle, addressBuffer);
  } else {
    err = QVD_eWriteName(handle, "WIFI_DHCP_ENABLE_DEFAULT", 1.0);
    CheckOrDie(err, "Turning WIFI_DHCP_ENABLE_DEFAULT on");
  }

  // The module must be powered before JoinWifiNetwork asks it to apply settings; the 100 ms pause
  // gives it a moment to start.
  err = QVD_eWriteName(handle, "POWER_WIFI", 1.0);
  CheckOrDie(err, "Turning POWER_WIFI back on");
  SleepMs(100);

  JoinWifiNetwork(handle, ssid, password);

  if (version != 0.0) {
    UpdateWifiFirmware(handle, ssid, password, version);
  }

  PrintAndFlush("Reading new IP address");
  // An address may arrive some time after the join, above all with DHCP. The loop stops waiting at
  // n = 31, after 32 reads, and leaves haveAddress at 0.
  for (int n = 0;; n++) {
    err = QVD_read_by_name(handle, "WIFI_IP", &value);
    // Not fatal: the test step still runs, with the address it was given.
    if (err != 0) {
      QVD_ErrorToString(err, errorText);
      printf("Error reading %s: %s (%d)\n", "WIFI_IP", errorText, err);
      return;
    }
    // Zero means no address yet. Both signs are accepted, and RegisterToIP goes through a 64-bit
    // integer, so -1062731569 would still come out as 3232235727, or 192.168.0.207.
    if (value > 0.5 || value < -0.5) {
      haveAddress = 1;
      break;
    }
    if (n > 30) {
      break;
    }
    SleepMs(1000);
    PrintAndFlush(".");
  }
  printf("\n");

  err = QVD_NumberToIP(RegisterToIP(value), ipText);
  CheckOrDie(err, "Converting ip from device to a string");
  printf("%s is now: %s\n", "WIFI_IP", ipText);

  // The warning is limited to runs that asked for an update, since without one a missing address
  // says nothing about new module firmware.
  if (!haveAddress && version != 0.0) {
    fprintf(stderr,
            "\nWarning: The new Wifi firmware version may not be compatible with the current N6 "
            "firmware.\n");
    err = QVD_read_by_name(handle, "FIRMWARE_VERSION", &value);
    CheckOrDie(err, "Reading FIRMWARE_VERSION");
    fprintf(stderr, "FIRMWARE_VERSION: %f\n", value);
    WaitForEnter();
  }

  // With DHCP the reported address is taken over for the test. A static address is compared as
  // text, so it has to be spelled the way QVD_NumberToIP writes it; on a mismatch the buffer keeps
  // the requested address and the run goes on after Enter.
  if (StringsEqual(addressBuffer, DHCP) || StringsEqual(addressBuffer, ipText)) {
    StoreAddress(addressBuffer, ipText);
  } else {
    printf("Error: IP address is %s, but should be %s\n", ipText, addressBuffer);
    WaitForEnter();
  }

  CloseOrDie(handle);
}

// Milliseconds of the host tick, kept to 32 bits; differences wrap.
static unsigned int HostMilliseconds() { return (unsigned int)(QVD_GetHostTick() / 1000); }

// Accepts an address, or DHCP to take the first N6 found over TCP. main lets DHCP through only
// after a configuration step, which leaves that word in place when the new address could not be
// read. A completed test leaves DAC0 at the test voltage and analog power on.
static void BasicWritesReadsViaTCP(const char* addressBuffer) {
  int handle = 0;
  double value = 0.0;
  char errorText[QVD_MAX_NAME_SIZE];
  int err;

  printf("BasicWritesReadsViaTCP(%s) beginning...\n", addressBuffer);

  if (StringsEqual(addressBuffer, DHCP)) {
    printf("No IP address provided, trying for the first-found TCP N6\n");
    err = QVD_OpenS("QVD_dtN6", "QVD_ctTCP", "QVD_idANY", &handle);
  } else {
    err = QVD_OpenS("QVD_dtN6", "QVD_ctTCP", addressBuffer, &handle);
    // There is one retry, made at once with the same arguments. Its result replaces err, so the
    // checks below judge the second attempt alone.
    if (err != 0) {
      QVD_ErrorToString(err, errorText);
      printf("First open failed: %s. Trying again.\n", errorText);
      err = QVD_OpenS("QVD_dtN6", "QVD_ctTCP", addressBuffer, &handle);
    }
  }
  // The hint has to come before CheckOrDie, which does not return on an error.
  if (err != 0) {
    printf("Test failure (try power-cycling the device):\n");
  }
  CheckOrDie(err, "QVD_OpenS by ip address");

  PrintDeviceInfoFromHandle(handle);

  err = QVD_read_by_name(handle, "FIRMWARE_VERSION", &value);
  CheckOrDie(err, "Reading firmware");
  printf("firmware version: %f\n", value);

  // Gives the AIN0 readings a known voltage to be compared with when the two terminals are wired
  // together. No reading is checked against it, so the test also succeeds without the wire.
  err = QVD_eWriteName(handle, "DAC0", DAC0_TEST_VOLTS);
  CheckOrDie(err, "Writing DAC_0_VALUE to DAC0");

  // The analog inputs need power for the AIN0 reads. The pause below leaves 50 ms between these
  // writes and the first reading.
  err = QVD_read_by_name(handle, "POWER_AIN", &value);
  CheckOrDie(err, "Reading POWER_AIN");
  if ((int)value == 0) {
    printf("Turning Analog on..\n");
    err = QVD_eWriteName(handle, "POWER_AIN", 1.0);
    CheckOrDie(err, "Writing 1 to POWER_AIN");
  }

  SleepMs(50);

  // The prompt comes before the timing starts, so waiting is not measured.
  printf("Connect success. Now doing %d reads.\n", NUM_TCP_READS);
  WaitForEnter();
  printf("Reading...\n");

  double average = 0.0;
  unsigned int start = HostMilliseconds();
  for (int i = 0; i < NUM_TCP_READS; i++) {
    err = QVD_read_by_name(handle, "AIN0", &value);
    // i counts the finished reads, so a failure on the fourth one prints 3. The library's error
    // code becomes the exit status.
    if (err != 0) {
      printf("Failure after %d iterations over %d milliseconds\n", i,
             (int)(HostMilliseconds() - start));
      QVD_CloseAll();
      exit(err);
    }
    // Adding a hundredth of each reading builds the mean as the loop runs, with no division at the
    // end.
    average += value / (double)NUM_TCP_READS;
    // With 100 reads and an interval of 500, i = 0 is the one value that passes; further lines
    // appear at 500, 1000 and so on once NUM_TCP_READS exceeds them.
    if (i % TCP_PROGRESS_INTERVAL == 0) {
      printf("i: %d\n", i);
    }
  }
  // Unsigned subtraction stays right across one wrap of the counter: a start of 4294967290 and an
  // end of 10 give 16.
  unsigned int elapsed = HostMilliseconds() - start;

  printf("Finished:\n\t%d iterations over approximately %d milliseconds\n", NUM_TCP_READS,
         (int)elapsed);
  // Integer division drops the fraction: 250 ms over 100 reads prints as 2.
  printf("\t%u ms/packet\n\n", elapsed / (unsigned int)NUM_TCP_READS);
  printf("If you have a wire connected from DAC0 to AIN0, AIN0 should be ");
  printf("pretty close to %f.\n", DAC0_TEST_VOLTS);
  printf("The last AIN0: %f\n", value);
  printf("Approximate average AIN0: %f\n", average);

  CloseOrDie(handle);
  printf("\nSuccess.\n");
}

// The value of the flag at argv[i]: refused when it looks like a flag, or
// when the flag is the last argument (then with an empty argument text).
static const char* FlagValueOrUsage(int argc, char** argv, int i, const char* longFlag,
                                    const char* shortFlag, const char* what) {
  const char* value = i + 1 < argc ? argv[i + 1] : "";
  // A leading dash is what marks a flag, so an SSID or password that starts with one is refused;
  // an empty argument passes. PrintUsage exits, so the return below is reached with an accepted
  // value.
  if (i + 1 >= argc || value[0] == '-') {
    printf("%s: Error next argument to %s/%s must be %s. ", programName, longFlag, shortFlag, what);
    printf("Argument was: %s\n", value);
    PrintUsage();
  }
  return value;
}

// The whole command line is parsed before the device is opened, so a refused one changes nothing
// on it. When flags repeat, the last configuration type, address or update version wins, while a
// second SSID or password is refused.
int main(int argc, char** argv) {
  int configurationType = NO_CONFIGURATION;
  int test = 0;
  char addressBuffer[ADDRESS_SIZE] = "DHCP";
  const char* ssid = NULL;
  const char* password = NULL;
  float desiredVersion = 0.0f;

  programName = argv[0];
  if (argc == 1) {
    printf("%s: No configuration_type specified\n", programName);
    PrintUsage();
  }

  for (int i = 1; i < argc; i++) {
    const char* arg = argv[i];
    if (StringsEqual(arg, "--ethernet") || StringsEqual(arg, "-e")) {
      configurationType = QVD_ctETHERNET;
    } else if (StringsEqual(arg, "--wifi") || StringsEqual(arg, "-w")) {
      configurationType = QVD_ctWIFI;
    } else if (StringsEqual(arg, "--test") || StringsEqual(arg, "-t")) {
      test = 1;
    } else if (StringsEqual(arg, "--address") || StringsEqual(arg, "-a")) {
      // The i++ passes the flag's own index and then moves i onto the value, so the loop's
      // increment goes on to the next flag. The other flags with values do the same.
      const char* value =
          FlagValueOrUsage(argc, argv, i++, "--address", "-a", "a static IPv4 address or DHCP");
      // Cutting it could make another valid address; no dotted IPv4 text is
      // this long.
      if (strlen(value) >= ADDRESS_SIZE) {
        printf("%s: Error argument to %s/%s is longer than %d characters. Argument was: %s\n",
               programName, "--address", "-a", ADDRESS_SIZE - 1, value);
        PrintUsage();
      }
      StoreAddress(addressBuffer, value);
    } else if (StringsEqual(arg, "--ssid") || StringsEqual(arg, "-s")) {
      // The value is checked before the repetition.
      const char* value = FlagValueOrUsage(argc, argv, i++, "--ssid", "-s", "SSID");
      if (ssid != NULL) {
        printf("%s: Cannot specify multiple SSID/network names", programName);
        PrintUsage();
      }
      ssid = value;
    } else if (StringsEqual(arg, "--pass") || StringsEqual(arg, "-p")) {
      const char* value = FlagValueOrUsage(argc, argv, i++, "--pass", "-p", "password");
      if (password != NULL) {
        printf("%s: Cannot specify multiple network passwords", programName);
        PrintUsage();
      }
      password = value;
    } else if (StringsEqual(arg, "--wifi-update") || StringsEqual(arg, "-u")) {
      // No number gives 0.0: no update.
      desiredVersion = (float)atof(FlagValueOrUsage(argc, argv, i++, "--wifi-update", "-u",
                                                    "a floating point version number"));
    } else if (StringsEqual(arg, "--help") || StringsEqual(arg, "-h")) {
      printf(
          "%s: A program to configure your N6 for TCP connections. Configures via USB "
          "connection.\n\n",
          programName);
      PrintUsage();
    } else {
      printf("%s: Unrecognized flag: %s\n", programName, arg);
      PrintUsage();
    }
  }

  // Leaving out the type is allowed for the test alone, and then a concrete address is required,
  // as no configuration step will find one out.
  if (configurationType == NO_CONFIGURATION) {
    if (!test || StringsEqual(addressBuffer, DHCP)) {
      printf("%s: No configuration_type specified\n", programName);
      PrintUsage();
    }
  } else if (configurationType == QVD_ctWIFI) {
    // The SSID is what decides: a missing password is mentioned along with a missing SSID but is
    // accepted otherwise, since the device can join with the one it keeps.
    if (ssid == NULL) {
      printf("%s: WiFi network SSID not provided: ", programName);
      printf("SSID");
      if (password == NULL) {
        printf(" and ");
        printf("password (TODO: Take password as invisible input)");
      }
      printf("\n");
      PrintUsage();
    }
    ConfigureWifi(addressBuffer, ssid, password, desiredVersion);
  } else {
    ConfigureEthernet(addressBuffer);
  }

  if (test) {
    printf("Testing IPAddress: %s\n", addressBuffer);
    WaitForEnter();
    BasicWritesReadsViaTCP(addressBuffer);
  }

  WaitForEnter();
  return 0;
}
