// OVLService: the usage-statistics service and the COM local server of the class Ovalith.
#include "service/ServiceModule.h"

int main(int argc, char** argv) { return ServiceModule::programMain(argc, argv); }
