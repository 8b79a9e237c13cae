// Sets the WiFi interface's power-up addresses (with DHCP enabled), the
// network to join and its password, and applies them. It does not wait for
// the module to join.
#include <cstdio>

#include "QVD_SettingsHelpers.h"
#include "QVD_Utilities.h"

// The network this program makes the device join.
static const char* const NETWORK_NAME = "MyNetworkName";
static const char* const NETWORK_PASSWORD = "SampleCode5830";
// Shown in place of the password, whatever its length, so that the summary
// gives nothing of it away.
static const char* const PASSWORD_MASK = "********";

int main() {
  enum { NUM_ADDRESSES = 3, NUM_FRAMES = 4 };
  const char* names[NUM_FRAMES] = {"WIFI_IP_DEFAULT", "WIFI_SUBNET_DEFAULT", "WIFI_GATEWAY_DEFAULT",
                                   "WIFI_DHCP_ENABLE_DEFAULT"};
  const char* texts[NUM_ADDRESSES] = {"192.168.1.207", "255.255.255.0", "192.168.1.1"};
  const char* ssidName = "WIFI_SSID_DEFAULT";
  const char* passwordName = "WIFI_PASSWORD_DEFAULT";
  const char* applyName = "WIFI_APPLY_SETTINGS";
  double values[NUM_FRAMES] = {0.0, 0.0, 0.0, 1.0};
  int errorAddress = NO_ERROR_ADDRESS;
  int err;

  for (int i = 0; i < NUM_ADDRESSES; i++) {
    unsigned int number = 0;
    err = QVD_IPToNumber(texts[i], &number);
    CheckOrDie(err, "QVD_IPToNumber - %s", texts[i]);
    values[i] = (double)number;
  }

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  ExitIfNoWifi(handle);

  err = QVD_multi_write_by_name(handle, NUM_FRAMES, names, values, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_write_by_name");

  err = QVD_eWriteNameString(handle, ssidName, NETWORK_NAME);
  CheckOrDie(err, "QVD_eWriteNameString - %s", ssidName);
  err = QVD_eWriteNameString(handle, passwordName, NETWORK_PASSWORD);
  CheckOrDie(err, "QVD_eWriteNameString - %s", passwordName);

  err = QVD_eWriteName(handle, applyName, 1.0);
  CheckOrDie(err, "QVD_eWrite - %s", applyName);

  printf("\nSet Wifi configurations:\n");
  for (int i = 0; i < NUM_ADDRESSES; i++) {
    printf("    %s : %s\n", names[i], texts[i]);
  }
  printf("    %s : %.0f\n", names[NUM_ADDRESSES], values[NUM_ADDRESSES]);
  printf("    %s : %s\n", ssidName, NETWORK_NAME);
  printf("    %s : %s\n", passwordName, PASSWORD_MASK);
  printf("    %s : %.0f\n", applyName, 1.0);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
