// Shows the WiFi interface's addresses now and at power-up, whether it uses
// DHCP, and the module's status.
#include <cstdio>

#include "QVD_SettingsHelpers.h"
#include "QVD_Utilities.h"

// Makes three reads, two batches and a single one, and lists the values only after all three have
// passed their checks, so a failed read leaves no partial listing. Addresses arrive as doubles and
// become dotted text one at a time, while the enable flags and the status print as whole numbers.
int main() {
  enum { NUM_IP_REGISTERS = 6, NUM_ENABLE_REGISTERS = 2 };
  const char* ipNames[NUM_IP_REGISTERS] = {
      "WIFI_IP",         "WIFI_SUBNET",         "WIFI_GATEWAY",
      "WIFI_IP_DEFAULT", "WIFI_SUBNET_DEFAULT", "WIFI_GATEWAY_DEFAULT"};
  const char* enableNames[NUM_ENABLE_REGISTERS] = {"WIFI_DHCP_ENABLE", "WIFI_DHCP_ENABLE_DEFAULT"};
  const char* statusName = "WIFI_STATUS";
  double ipValues[NUM_IP_REGISTERS] = {0};
  double enableValues[NUM_ENABLE_REGISTERS] = {0};
  double status = 0.0;
  char ipText[QVD_IPv4_STRING_SIZE];
  int errorAddress = NO_ERROR_ADDRESS;
  int err;

  int handle = OpenOrDie(QVD_dtANY, QVD_ctANY, "QVD_idANY");
  PrintDeviceInfoFromHandle(handle);
  printf("\n");
  ExitIfNoWifi(handle);

  err = QVD_multi_read_by_name(handle, NUM_IP_REGISTERS, ipNames, ipValues, &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name - IP registers");
  err = QVD_multi_read_by_name(handle, NUM_ENABLE_REGISTERS, enableNames, enableValues,
                               &errorAddress);
  CheckOrDieWithAddress(err, errorAddress, "QVD_multi_read_by_name - Enable registers");
  err = QVD_read_by_name(handle, statusName, &status);
  CheckOrDie(err, "QVD_read_by_name - %s", statusName);

  printf("Wifi configurations:\n");
  for (int i = 0; i < NUM_IP_REGISTERS; i++) {
    // The step through long long keeps the conversion defined for a negative double: -1.0 becomes
    // 4294967295, where a direct cast to unsigned int would be undefined. ipText is reused, so an
    // address must be printed before the next one is converted.
    err = QVD_NumberToIP((unsigned int)(long long)ipValues[i], ipText);
    CheckOrDie(err, "QVD_NumberToIP");
    printf("    %s : %s\n", ipNames[i], ipText);
  }
  for (int i = 0; i < NUM_ENABLE_REGISTERS; i++) {
    printf("    %s : %.0f\n", enableNames[i], enableValues[i]);
  }
  printf("    %s : %.0f\n", statusName, status);

  CloseOrDie(handle);
  WaitForEnter();
  return 0;
}
