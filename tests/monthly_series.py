"""Real monthly series for fixtures: statsmodels' offline datasets and the airline passengers.

Monthly airline passengers (thousands), 1949-1960: the classic 144 published values.
"""
import numpy as np
import statsmodels.datasets.co2
import statsmodels.datasets.elec_equip
import statsmodels.datasets.elnino

AIRLINE_PASSENGERS = [
    112, 118, 132, 129, 121, 135, 148, 148, 136, 119, 104, 118,
    115, 126, 141, 135, 125, 149, 170, 170, 158, 133, 114, 140,
    145, 150, 178, 163, 172, 178, 199, 199, 184, 162, 146, 166,
    171, 180, 193, 181, 183, 218, 230, 242, 209, 191, 172, 194,
    196, 196, 236, 235, 229, 243, 264, 272, 237, 211, 180, 201,
    204, 188, 235, 227, 234, 264, 302, 293, 259, 229, 203, 229,
    242, 233, 267, 269, 270, 315, 364, 347, 312, 274, 237, 278,
    284, 277, 317, 313, 318, 374, 413, 405, 355, 306, 271, 306,
    315, 301, 356, 348, 355, 422, 465, 467, 404, 347, 305, 336,
    340, 318, 362, 348, 363, 435, 491, 505, 404, 359, 310, 337,
    360, 342, 406, 396, 420, 472, 548, 559, 463, 407, 362, 405,
    417, 391, 419, 461, 472, 535, 622, 606, 508, 461, 390, 432,
]


def co2():
    """Mauna Loa CO2, weekly readings averaged by month (526 values, gaps filled forward)."""
    weekly = statsmodels.datasets.co2.load_pandas().data["co2"]
    return weekly.resample("MS").mean().ffill().to_numpy()


def airline():
    return np.array(AIRLINE_PASSENGERS, dtype=float)


def elnino():
    """Monthly sea surface temperatures, 1950-2010 (732 values)."""
    table = statsmodels.datasets.elnino.load_pandas().data
    return table.drop(columns="YEAR").to_numpy().ravel().astype(float)


def elec_equip():
    """Monthly index of electrical equipment orders (257 values)."""
    return statsmodels.datasets.elec_equip.load().data.iloc[:, 0].to_numpy().astype(float)


MONTHLY = {"co2": co2, "airline": airline, "elnino": elnino, "elec_equip": elec_equip}
