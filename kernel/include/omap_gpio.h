// The OMAP GPIO banks and the MPUIO block as the handset's drivers reach
// them: 16-bit registers, one bit a pin.
#pragma once

inline constexpr unsigned long kOmapGpio1Base = 0xFFFBE400ul;
inline constexpr unsigned long kOmapGpio2Base = 0xFFFBEC00ul;
inline constexpr unsigned long kOmapGpio3Base = 0xFFFBB400ul;
inline constexpr unsigned long kOmapGpio4Base = 0xFFFBBC00ul;
inline constexpr unsigned long kOmapGpioBankSize = 0x100;

// Register offsets in a bank. DIRECTION: 1 = input. IRQSTATUS: a 1 written
// acknowledges. The SET_ and CLEAR_ registers set or clear the bits written
// as 1 in their register.
enum : unsigned long {
    OMAP_GPIO_IRQSTATUS1 = 0x18,
    OMAP_GPIO_IRQENABLE1 = 0x1C,
    OMAP_GPIO_IRQSTATUS2 = 0x20,
    OMAP_GPIO_IRQENABLE2 = 0x24,
    OMAP_GPIO_WAKEUPENABLE = 0x28,
    OMAP_GPIO_DATAIN = 0x2C,
    OMAP_GPIO_DATAOUT = 0x30,
    OMAP_GPIO_DIRECTION = 0x34,
    OMAP_GPIO_EDGE_CTRL1 = 0x38,
    OMAP_GPIO_EDGE_CTRL2 = 0x3C,
    OMAP_GPIO_CLEAR_IRQENABLE1 = 0x9C,
    OMAP_GPIO_CLEAR_IRQENABLE2 = 0xA4,
    OMAP_GPIO_CLEAR_WAKEUPENA = 0xA8,
    OMAP_GPIO_CLEAR_DATAOUT = 0xB0,
    OMAP_GPIO_SET_IRQENABLE1 = 0xDC,
    OMAP_GPIO_SET_IRQENABLE2 = 0xE4,
    OMAP_GPIO_SET_WAKEUPENA = 0xE8,
    OMAP_GPIO_SET_DATAOUT = 0xF0,
};

inline constexpr unsigned long kOmapMpuioBase = 0xFFFB5000ul;
inline constexpr unsigned long kOmapMpuioSize = 0x40;

// MPUIO register offsets. IO_CNTL: 1 = input. GPIO_INT clears when read.
// GPIO_MASKIT: 1 masks the pin's interrupt. GPIO_INT_EDGE: 1 = rising edge.
// The keyboard: KBC drives the columns (a 0 bit drives its column low),
// KBR_LATCH reads the rows (a row reads 0 when a key joins it to a driven
// column), KBD_MASKIT bit 0 masks the keyboard interrupt.
enum : unsigned long {
    OMAP_MPUIO_INPUT_LATCH = 0x00,
    OMAP_MPUIO_OUTPUT = 0x04,
    OMAP_MPUIO_IO_CNTL = 0x08,
    OMAP_MPUIO_KBR_LATCH = 0x10,
    OMAP_MPUIO_KBC = 0x14,
    OMAP_MPUIO_GPIO_INT_EDGE = 0x1C,
    OMAP_MPUIO_GPIO_INT = 0x24,
    OMAP_MPUIO_KBD_MASKIT = 0x28,
    OMAP_MPUIO_GPIO_MASKIT = 0x2C,
    OMAP_MPUIO_GPIO_DEBOUNCING = 0x30,
};

// The keypad driver reads this address after each row latch and discards
// what it gives.
inline constexpr unsigned long kOmapKeypadDummyRead = 0xFFFB9000ul;
inline constexpr unsigned long kOmapKeypadDummySize = 0x100;

// Interrupt lines: the keyboard's, and one a pin for the GPIO banks
// (160 + GPIO number, bank 1 holding GPIOs 0-15) and for MPUIO (224 + pin).
inline constexpr unsigned int kIrqKeyboard = 33;
inline constexpr unsigned int omapGpioIrq(int bank, int bit) { return 160u + 16u * static_cast<unsigned>(bank - 1) + static_cast<unsigned>(bit); }
inline constexpr unsigned int omapMpuioIrq(int pin) { return 224u + static_cast<unsigned>(pin); }
static_assert(omapGpioIrq(3, 12) == 204 && omapMpuioIrq(12) == 236);
