// isp51: programs the 8051 on the serial port named at build time.
#include "isp.h"

#ifndef ISP51_DEVICE_PATH
#error "ISP51_DEVICE_PATH must name the serial port"
#endif

int main(int argc, char** argv)
{
    return isp_main(argc, argv, ISP51_DEVICE_PATH);
}
