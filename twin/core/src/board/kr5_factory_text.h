// The KR-5's factory settings text as its board hands it to the controller: setting lines and
// the tool setter's work offset, one per line. The board port hands it over and the build makes
// the factory EEPROM image from it.
#pragma once

#define KR5_FACTORY_TEXT \
    "$3=5\n$100=800\n$101=800\n$102=800\n$110=3000.0\n$111=3000.0\n$112=1500.0\n" \
    "$120=300.0\n$121=300.0\n$122=200.0\n$130=202.0\n$131=152.0\n$132=82.0\n$10=15871\n" \
    "$11=0.002\n$12=0.002\n$0=5.0\n$29=5.0\n$1=255\n$37=7\n$5=7\n$6=1\n$22=541\n$20=1\n" \
    "$21=1\n$23=0\n$44=4\n$45=3\n$46=0\n$180=50\n$181=50\n$182=50\n$190=1200\n$191=1200\n" \
    "$192=600\n$26=250\n$27=2.0\n$43=1\n$341=3\n$342=70\n$343=25\n$344=200\n$346=0\n" \
    "$30=24000\n$31=6000\n$340=5\n$374=3\n$375=50\n$394=15\n$460=1\n" \
    "G10 L2 P9 X-175.000 Y0.000 Z0.000\n"
