"""Achievable rates for a base station helped by compress-and-forward receivers.

The package holds three extension modules: ``velmora.rates`` (the rate
formulas), ``velmora.orlisk`` (the entropy-condition check of a distributed
compression configuration) and ``velmora.sundrel`` (the rate optimisers).
"""
